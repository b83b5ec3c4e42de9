/*
 * Rebuilds one stored document's approximate f32 token vectors: the quantizer decodes its stored
 * codes, and when the index keeps a dataset mean, that mean is added back to every row.
 */
#include "orvanel/reconstruction.hpp"

#include <algorithm>
#include <vector>

namespace orvanel {

OwnedMultiVector<float> document_embeddings(const Orvanel& index, uint32_t doc_id) {
  const MultiVector<uint8_t> group = index.documents.get(doc_id);
  OwnedMultiVector<float> decoded = index.quantizer().decode_document(group.values());
  if (!index.dataset_mean) return decoded;

  const uint64_t dim = decoded.dim();
  const std::vector<float>& mean = *index.dataset_mean;
  // The loader refuses a mean of another length, and builds make it dim long.
  check_invariant(mean.size() == dim, "the dataset mean does not match the index's dimension");
  std::vector<float> rows = std::move(decoded).take_values();
  // The values are one flat row-major buffer, so rows.size() / dim is the token count: 12 values
  // at dim 4 give 3 rows.
  for (size_t r = 0; r < rows.size() / dim; ++r) {
    float* row = rows.data() + r * dim;
    for (size_t j = 0; j < dim; ++j) row[j] += mean[j];
  }
  return OwnedMultiVector<float>(std::move(rows), dim);
}

}  // namespace orvanel
