// Many queries at once: views over one flat token matrix, searched under a threading policy,
// and the fixed-width result matrices.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "orvanel/search.hpp"

namespace orvanel {

inline constexpr float SENTINEL_SCORE = -std::numeric_limits<float>::infinity();
inline constexpr uint32_t SENTINEL_DOC_ID = UINT32_MAX;
// The most threads a temporary pool may have: far beyond any core count, yet well inside the
// process limits (each thread holds a stack and a process id).
inline constexpr uint64_t MAX_NUM_THREADS = 1024;

// The rules of a batch's shape, each an Error (value) with the message the caller sees.

// "n_queries must be > 0".
void check_query_count(uint64_t n_queries);
// Query i covers rows i * stride .. (i + 1) * stride of `tokens` (n_rows x dim), stride =
// n_rows / n_queries. Checks n_queries as above, then that it divides n_rows ("total_tokens={}
// is not divisible by n_queries={}; ...").
std::vector<MultiVector<float>> uniform_query_views(std::span<const float> tokens, uint64_t dim,
                                                    uint64_t n_queries);
// Query i covers rows offsets[i] .. offsets[i + 1] of `tokens` (n_rows x dim). Checks, in this
// order: n_queries as above; n_queries + 1 offsets; the last equal to n_rows; none smaller than
// the one before.
std::vector<MultiVector<float>> ragged_query_views(std::span<const float> tokens, uint64_t dim,
                                                   std::span<const uint64_t> offsets,
                                                   uint64_t n_queries);
// Result matrices of n_queries x k entries of 4 bytes must fit a NumPy array: Error (value)
// "{what} is too large: result matrices of {} x {} entries exceed the largest array size"
// otherwise, {what} naming the argument at fault ("k=...", "n_queries=..." or both); matrices
// (scores and ids, 8 bytes an entry) larger than the machine's physical memory are an Error
// (memory) naming k (with n_queries for several queries) and the size. Callers check before
// searching; assemble_results checks again.
void check_result_size(uint64_t n_queries, uint64_t k);

// The results of every query, in query order, identical to one search_query per query (with
// the same subset). The caller checks the queries' values once for the whole batch
// (check_query_values, as the methods of the binding do, naming rows of their own arrays); a
// query of another dimension is an InternalFault. num_threads 0: the shared worker pool; 1: a plain
// loop on the calling thread; n >= 2: a pool of n threads built for this call. The parameters, and
// num_threads against MAX_NUM_THREADS, are checked (Error, value) before any query is searched;
// threads the system cannot start are an Error (memory) naming num_threads. Any number of threads
// may call it at once on one index.
std::vector<std::vector<ScoredDoc>> search_batch(const Orvanel& index,
                                                 std::span<const MultiVector<float>> queries,
                                                 const SearchParams& params, uint64_t num_threads,
                                                 const DocumentSet* subset = nullptr);

// n_queries x k scores and ids, row-major, padded with the sentinels; row i holds results[i]
// (rows past the end of `results` hold sentinels only). check_result_size first; matrices the
// system cannot allocate are an Error (memory) naming k (with n_queries for several queries) and
// the size.
struct ResultMatrices {
  std::vector<float> scores;
  std::vector<uint32_t> doc_ids;
};
ResultMatrices assemble_results(std::span<const std::vector<ScoredDoc>> results, uint64_t n_queries,
                                uint64_t k);

}  // namespace orvanel
