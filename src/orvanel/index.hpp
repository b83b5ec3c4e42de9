// Orvanel: the index. Everything a query needs, built once from a corpus (or read from a file)
// and never changed afterwards, so any number of threads may search one index at once.
//
// Documents are numbered 0 .. n_docs - 1 in input order and centroids 0 .. n_centroids - 1 in
// the order of the clustering's rows. The members are in the order of the index file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "graphs/hnsw.hpp"
#include "orvanel/document_store.hpp"
#include "orvanel/inverted_lists.hpp"

namespace orvanel {

// Working memory of the searches on one index (see search.cpp).
class SearchScratchPool;
std::shared_ptr<SearchScratchPool> new_search_scratch_pool();

struct Orvanel {
  // Node i is coarse centroid i; its vectors are the centroids as f16. Never null; shared by the
  // indexes derived from one another.
  std::shared_ptr<const HNSW> centroids_hnsw;
  // For every centroid, the documents with a token on it.
  InvertedLists inverted_lists;
  // One group of output_dim() bytes per token for every document, in document order; its
  // offsets are byte positions.
  DocumentStore documents;
  // The largest number of tokens of any document (0 without documents).
  uint64_t max_doc_len = 0;
  // The per-dimension mean subtracted before clustering, when the corpus was centred; added
  // back when a document is reconstructed. Queries are never centred.
  std::optional<std::vector<float>> dataset_mean;
  // Not stored: the searches' working memory, one set per search running at once, freed with the
  // index (and shared by its copies). Never null but in a moved-from index.
  std::shared_ptr<SearchScratchPool> search_scratch = new_search_scratch_pool();

  const MultiVecTwoLevelProductQuantizer& quantizer() const { return documents.encoder().get(); }
  uint64_t n_docs() const { return documents.n_groups(); }
  uint64_t n_tokens() const { return documents.offsets().back() / quantizer().output_dim(); }
  uint64_t n_centroids() const { return centroids_hnsw->n_nodes(); }
  uint64_t dim() const { return quantizer().token_dim; }
};

}  // namespace orvanel
