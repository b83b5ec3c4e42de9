// The approximate token vectors of one stored document, read back from its codes.
#pragma once

#include <cstdint>

#include "orvanel/index.hpp"
#include "vectors/multi_vector.hpp"

namespace orvanel {

// n_tokens x token_dim f32 rows, in token order: coarse centroid + norm x PQ residual, plus the
// dataset mean when the index was centred. doc_id must be below index.n_docs() (InternalFault
// "Index out of bounds." otherwise).
OwnedMultiVector<float> document_embeddings(const Orvanel& index, uint32_t doc_id);

}  // namespace orvanel
