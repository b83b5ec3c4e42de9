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
  // A file may hold a mean of another length; only the dimensions both have are shifted.
  const size_t shifted = std::min<size_t>(dim, mean.size());
  std::vector<float> rows = std::move(decoded).take_values();
  for (size_t r = 0; r < rows.size() / dim; ++r) {
    float* row = rows.data() + r * dim;
    for (size_t j = 0; j < shifted; ++j) row[j] += mean[j];
  }
  return OwnedMultiVector<float>(std::move(rows), dim);
}

}  // namespace orvanel
