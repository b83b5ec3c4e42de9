#include "orvanel/batch.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>

#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"

namespace orvanel {

std::vector<MultiVector<float>> uniform_query_views(std::span<const float> tokens, uint64_t dim,
                                                    uint64_t n_queries) {
  check_invariant(n_queries > 0, "n_queries must be > 0");
  const uint64_t stride = tokens.size() / dim / n_queries;
  std::vector<MultiVector<float>> views;
  views.reserve(n_queries);
  for (uint64_t i = 0; i < n_queries; ++i) {
    views.emplace_back(tokens.subspan(i * stride * dim, stride * dim), dim);
  }
  return views;
}

std::vector<MultiVector<float>> ragged_query_views(std::span<const float> tokens, uint64_t dim,
                                                   std::span<const uint64_t> offsets) {
  const uint64_t n_rows = tokens.size() / dim;
  std::vector<MultiVector<float>> views;
  views.reserve(offsets.empty() ? 0 : offsets.size() - 1);
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const uint64_t lo = offsets[i], hi = offsets[i + 1];
    check_invariant(lo <= hi && hi <= n_rows, "query offsets out of range");
    views.emplace_back(tokens.subspan(lo * dim, (hi - lo) * dim), dim);
  }
  return views;
}

std::vector<std::vector<ScoredDoc>> search_batch(const Orvanel& index,
                                                 std::span<const MultiVector<float>> queries,
                                                 const SearchParams& params, uint64_t num_threads,
                                                 const DocumentSet* subset) {
  check_search_params(params);
  if (num_threads > MAX_NUM_THREADS) {
    throw value_error(format(
        "num_threads must be at most {}; got {} (0 uses the shared pool, sized to the machine)",
        MAX_NUM_THREADS, num_threads));
  }
  std::vector<std::vector<ScoredDoc>> results(queries.size());
  const auto run = [&](size_t i) {
    check_interrupt();
    results[i] = search_query(index, queries[i], params, subset);
  };
  if (num_threads == 1) {
    for (size_t i = 0; i < queries.size(); ++i) run(i);
    return results;
  }
  if (num_threads == 0) {
    PoolScope scope(shared_pool());
    parallel_for(queries.size(), run, 1);
    return results;
  }
  std::optional<ThreadPool> pool;
  try {
    pool.emplace(size_t(num_threads));
  } catch (const std::exception& e) {
    throw InternalFault(format("the worker thread pool could not be built: {}", e.what()));
  }
  PoolScope scope(*pool);
  parallel_for(queries.size(), run, 1);
  return results;
}

ResultMatrices assemble_results(std::span<const std::vector<ScoredDoc>> results,
                                uint64_t n_queries, uint64_t k) {
  check_invariant(results.size() <= n_queries, "more results than queries");
  uint64_t cells = 0;
  // NumPy's limit on an array's byte size is the largest signed size; scores are 4 bytes.
  if (__builtin_mul_overflow(n_queries, k, &cells) || cells > uint64_t(PTRDIFF_MAX) / 4) {
    throw InternalFault(
        format("result matrices of {} x {} entries exceed the largest array size", n_queries, k));
  }
  ResultMatrices out{std::vector<float>(cells, SENTINEL_SCORE),
                     std::vector<uint32_t>(cells, SENTINEL_DOC_ID)};
  for (size_t i = 0; i < results.size(); ++i) {
    const size_t n = std::min<uint64_t>(results[i].size(), k);
    for (size_t j = 0; j < n; ++j) {
      out.scores[i * k + j] = results[i][j].score;
      out.doc_ids[i * k + j] = results[i][j].doc_id;
    }
  }
  return out;
}

}  // namespace orvanel
