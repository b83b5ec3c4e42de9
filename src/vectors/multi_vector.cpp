/*
 * Shape checks for the multi-vector views: a zero dimension or chunk size, or a value count that
 * is not a whole number of vectors, throws InternalFault.
 */
#include "vectors/multi_vector.hpp"

#include "support/text.hpp"

namespace orvanel {

void check_multi_vector_shape(size_t len, uint64_t dim) {
  if (dim == 0) throw InternalFault("dim must be > 0");
  if (len % dim != 0) {
    throw InternalFault(format("values.len() ({}) must be a multiple of dim ({})", len, dim));
  }
}

void check_chunk_size(uint64_t chunk) {
  if (chunk == 0) throw InternalFault("chunk size must be non-zero");
}

}  // namespace orvanel
