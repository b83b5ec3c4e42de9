/*
 * Cuts a flat buffer of query token vectors into per-query views, runs the searches inline or on a
 * thread pool, and packs the ranked hits into dense score and doc-id matrices. The views point
 * into the caller's tokens rather than owning them, so that buffer must outlive them.
 * check_result_size refuses matrices too large for an array or for physical memory, and
 * assemble_results calls it before allocating anything.
 */
#include "orvanel/batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"

namespace orvanel {

void check_query_count(uint64_t n_queries) {
  if (n_queries == 0) throw value_error("n_queries must be > 0");
}

std::vector<MultiVector<float>> uniform_query_views(std::span<const float> tokens, uint64_t dim,
                                                    uint64_t n_queries) {
  check_query_count(n_queries);
  // Integer division drops a trailing partial vector: 13 floats with dim 4 give 3 tokens.
  const uint64_t total_tokens = tokens.size() / dim;
  if (total_tokens % n_queries != 0) {
    throw value_error(
        format("total_tokens={} is not divisible by n_queries={}; provide an offsets array for "
               "variable-length queries",
               total_tokens, n_queries));
  }
  // Every query gets the same token count, e.g. 10 tokens over 5 queries gives stride 2, and query
  // i covers floats [i*2*dim, (i+1)*2*dim).
  const uint64_t stride = total_tokens / n_queries;
  std::vector<MultiVector<float>> views;
  views.reserve(n_queries);
  for (uint64_t i = 0; i < n_queries; ++i) {
    views.emplace_back(tokens.subspan(i * stride * dim, stride * dim), dim);
  }
  return views;
}

std::vector<MultiVector<float>> ragged_query_views(std::span<const float> tokens, uint64_t dim,
                                                   std::span<const uint64_t> offsets,
                                                   uint64_t n_queries) {
  check_query_count(n_queries);
  const uint64_t total_tokens = tokens.size() / dim;
  // Query i's tokens are offsets[i] up to offsets[i+1], so the array needs one more entry than
  // there are queries.
  if (offsets.empty() || offsets.size() - 1 != n_queries) {
    // n_queries + 1 wraps for the largest n_queries (no array can be that long then); the
    // message still states the true count.
    const std::string wanted =
        n_queries == UINT64_MAX ? std::string("18446744073709551616") : format("{}", n_queries + 1);
    throw value_error(
        format("offsets length ({}) must equal n_queries + 1 ({})", offsets.size(), wanted));
  }
  // With the last offset pinned to the token count and the order check below, every subspan lies
  // inside tokens; offsets[0] may be above zero, and tokens before it belong to no query.
  if (offsets.back() != total_tokens) {
    throw value_error(format("offsets[-1]={} != total_tokens={}", offsets.back(), total_tokens));
  }
  // Non-decreasing offsets keep each length non-negative: {0,3,3,5} gives queries of 3, 0 and 2
  // tokens.
  for (size_t i = 1; i <= n_queries; ++i) {
    if (offsets[i - 1] > offsets[i]) {
      throw value_error(format("offsets[{}]={} > offsets[{}]={}: must be non-decreasing", i - 1,
                               offsets[i - 1], i, offsets[i]));
    }
  }
  std::vector<MultiVector<float>> views;
  views.reserve(n_queries);
  for (size_t i = 0; i < n_queries; ++i) {
    views.emplace_back(tokens.subspan(offsets[i] * dim, (offsets[i + 1] - offsets[i]) * dim), dim);
  }
  return views;
}

namespace {
// The arguments a result size comes from, for messages: k alone for one query.
std::string result_size_arguments(uint64_t n_queries, uint64_t k) {
  return n_queries == 1 ? format("k={}", k) : format("n_queries={} and k={}", n_queries, k);
}
}  // namespace

void check_result_size(uint64_t n_queries, uint64_t k) {
  // NumPy's limit on an array's byte size is the largest signed size; scores are 4 bytes.
  constexpr uint64_t kMaxEntries = uint64_t(PTRDIFF_MAX) / 4;
  uint64_t entries = 0;
  // Each argument is tested alone first, so the message can name the single oversized one before
  // reporting the product.
  if (n_queries > kMaxEntries || k > kMaxEntries ||
      __builtin_mul_overflow(n_queries, k, &entries) || entries > kMaxEntries) {
    const std::string what = k > kMaxEntries ? format("k={} is", k)
                             : n_queries > kMaxEntries
                                 ? format("n_queries={} is", n_queries)
                                 : format("n_queries={} and k={} are", n_queries, k);
    throw value_error(
        format("{} too large: result matrices of {} x {} entries exceed the largest array size",
               what, n_queries, k));
  }
  // Matrices larger than the machine's memory can never be filled: refused before any search
  // (with overcommitted memory the allocation might succeed and the filling end the process).
  const uint64_t bytes = entries * (sizeof(float) + sizeof(uint32_t));
  // Dividing bytes by the page size avoids multiplying pages by page_size; a sysconf failure (-1)
  // skips this check. Example: 1000 queries with k=1,000,000 make 1e9 cells at 8 bytes, so 8e9
  // bytes are refused on a 4 GiB machine.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0 && bytes / uint64_t(page_size) > uint64_t(pages)) {
    throw memory_error(
        format("{}: result matrices of {} x {} entries need {} bytes, more than this machine's "
               "memory ({} bytes)",
               result_size_arguments(n_queries, k), n_queries, k, bytes,
               uint64_t(pages) * uint64_t(page_size)));
  }
}

std::vector<std::vector<ScoredDoc>> search_batch(const Orvanel& index,
                                                 std::span<const MultiVector<float>> queries,
                                                 const SearchParams& params, uint64_t num_threads,
                                                 const DocumentSet* subset) {
  check_search_params(params);
  for (const MultiVector<float>& query : queries) {
    check_invariant(query.dim() == index.centroids_hnsw->dim(),
                    "Query vector length exceeds quantizer input dimension.");
  }
  if (num_threads > MAX_NUM_THREADS) {
    throw value_error(format(
        "num_threads must be at most {}; got {} (0 uses the shared pool, sized to the machine)",
        MAX_NUM_THREADS, num_threads));
  }
  std::vector<std::vector<ScoredDoc>> results(queries.size());
  // Each task writes only its own results slot, so no locking is needed; check_interrupt lets a
  // stop end the batch between queries.
  const auto run = [&](size_t i) {
    check_interrupt();
    results[i] = search_detail::search_checked_query(index, queries[i], params, subset);
  };
  // One thread runs every query in order on the calling thread, with no pool.
  if (num_threads == 1) {
    for (size_t i = 0; i < queries.size(); ++i) run(i);
    return results;
  }
  // Zero borrows the shared pool for the length of this scope.
  if (num_threads == 0) {
    PoolScope scope(shared_pool());
    parallel_for(queries.size(), run, 1);
    return results;
  }
  // Any other count builds a private pool of exactly that many workers, torn down on return; a
  // failure to start them becomes a memory_error.
  std::optional<ThreadPool> pool;
  try {
    pool.emplace(size_t(num_threads));
  } catch (const std::exception& e) {
    throw memory_error(
        format("num_threads={}: the system could not start that many worker threads ({}); use "
               "fewer, or 0 for the shared pool",
               num_threads, e.what()));
  }
  PoolScope scope(*pool);
  parallel_for(queries.size(), run, 1);
  return results;
}

ResultMatrices assemble_results(std::span<const std::vector<ScoredDoc>> results, uint64_t n_queries,
                                uint64_t k) {
  // Fewer results than queries is allowed, and the missing rows keep their sentinel values.
  check_invariant(results.size() <= n_queries, "more results than queries");
  check_result_size(n_queries, k);
  // The product cannot overflow here, because check_result_size has already bounded it.
  const uint64_t cells = n_queries * k;
  ResultMatrices out;
  try {
    out.scores.assign(cells, SENTINEL_SCORE);
    out.doc_ids.assign(cells, SENTINEL_DOC_ID);
  } catch (const std::bad_alloc&) {
    throw memory_error(
        format("{}: result matrices of {} x {} entries ({} bytes) could not be "
               "allocated",
               result_size_arguments(n_queries, k), n_queries, k,
               cells * (sizeof(float) + sizeof(uint32_t))));
  }
  // Row i starts at i*k; longer result lists are cut to k and shorter ones leave sentinels, e.g.
  // with k=3 a query with 2 hits keeps SENTINEL_SCORE in its third cell.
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
