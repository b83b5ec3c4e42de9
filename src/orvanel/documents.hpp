// Adding documents to an index and removing them, without training anything.
//
// Both operations return a new index and leave the old one as it was (an index never changes).
// The new index shares the centroid graph and the quantizer with the old one and holds its own
// copy of the document store and the inverted lists, so the cost is one copy of those arrays
// plus the work on the added tokens. Inverted lists stay in ascending document order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanel/document_set.hpp"
#include "orvanel/index.hpp"
#include "support/buffer.hpp"
#include "vectors/f16.hpp"

namespace orvanel {

// Beam width of the graph search that finds an added token's nearest centroid: the search
// returns this many centroids by inner product and the nearest of them by Euclidean distance is
// taken. Wide enough that on the living-index benchmark (some 50,000 centroids) fewer than 1 % of
// the tokens end on a centroid other than the exact nearest; indexes with at most this many
// centroids are searched exhaustively.
inline constexpr uint64_t ASSIGNMENT_BEAM = 12;

// The index holding every document of `index` under its id, followed by the new documents
// (ids index.n_docs() onwards, in input order). values: the new documents' tokens back to back,
// n_tokens x dim raw f16 values (centred here with the index's mean when it has one); doclens:
// tokens per new document, summing to n_tokens. Every token is encoded on the centroid nearest
// to it by squared Euclidean distance (see ASSIGNMENT_BEAM) with the index's codebooks.
// More documents in all than 32-bit ids can name are an Error (value) (check_document_count),
// then a NaN or infinite value is one: "vectors[{row}, {column}] is {value}; every vector value
// must be finite", before any other work. InternalFaults: a value count that is not a multiple of
// dim, doclens not summing to n_tokens (callers check these).
Orvanel with_documents(const Orvanel& index, Buffer<f16> values, std::span<const uint64_t> doclens);

// The index in which the documents of `removed` have no tokens and appear in no inverted list;
// every document keeps its id. removed.n_docs() must be index.n_docs() (InternalFault).
Orvanel without_documents(const Orvanel& index, const DocumentSet& removed);

// The centroid of every row of `values` (n x dim f16, centred like the index's tokens): the
// nearest by squared Euclidean distance among the `beam` centroids of largest inner product
// that the graph finds, lowest id first among equal distances; among all centroids when beam is
// at least their number.
std::vector<uint64_t> nearest_centroids(const Orvanel& index, std::span<const f16> values,
                                        uint64_t beam);

}  // namespace orvanel
