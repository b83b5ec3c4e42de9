// The document store of an index: one group of code bytes per token for every document, in
// document order, and the trained quantizer that encodes and scores them.
//
// A build encodes its documents into an empty store and with_documents appends the new ones to
// the index's store, so documents are encoded in one place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quantization/two_level_pq.hpp"
#include "vectors/f16.hpp"
#include "vectors/multivec_dataset.hpp"

namespace orvanel {

// The encoder of the document store: the trained quantizer, held by reference count so that the
// indexes derived from one another by adding or removing documents share it (it never changes).
class SharedQuantizer {
 public:
  explicit SharedQuantizer(MultiVecTwoLevelProductQuantizer quantizer)
      : quantizer_(std::make_shared<const MultiVecTwoLevelProductQuantizer>(std::move(quantizer))) {
  }

  uint64_t output_dim() const { return quantizer_->output_dim(); }
  const MultiVecTwoLevelProductQuantizer& get() const { return *quantizer_; }

 private:
  std::shared_ptr<const MultiVecTwoLevelProductQuantizer> quantizer_;
};

using DocumentStore = MultiVectorDatasetGeneric<uint8_t, SharedQuantizer>;

// A store without documents, encoding with `quantizer`.
DocumentStore empty_document_store(MultiVecTwoLevelProductQuantizer quantizer);

// The first token of every document, and past the last one the token count. InternalFault when
// the lengths do not add up to n_tokens.
std::vector<uint64_t> token_starts(std::span<const uint64_t> doclens, uint64_t n_tokens);

// `store` followed by new documents, each token encoded by the store's quantizer on its centroid
// straight into its place, so that the codes never exist twice. values: the new documents'
// tokens back to back, dim values each; document d has the tokens token_start[d] ..
// token_start[d + 1] - 1, token t on centroid assignments[t]. A non-empty `progress_label` draws
// a progress bar with that label over the documents.
DocumentStore appended_documents(const DocumentStore& store, std::span<const f16> values,
                                 uint64_t dim, std::span<const uint64_t> token_start,
                                 std::span<const uint64_t> assignments,
                                 const std::string& progress_label);

}  // namespace orvanel
