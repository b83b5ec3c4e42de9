// Per-stage timing of query scoring on one thread, for benchmarks/search.py.
//
//   orvanel_search_bench INDEX QUERIES.npy OFFSETS.npy K K_CENTROIDS K_DOCS_TO_SCORE
//                        [K_DOCS_FULLY_SCORED|none [ALPHA|none]]
//
// ALPHA is the default one unless given. Times, over all queries: the graph probes alone (one beam
// search per query token), the first stage alone (probes, candidate gathering and the cut: a search
// that keeps no candidate), the first stage with the centroid stage when K_DOCS_FULLY_SCORED is
// given (a search that scores no candidate in full), and the whole search. Without alpha pruning it
// also counts the work of full scoring (documents, their tokens and the multiply-adds of decoding
// them against the query, tokens x dim x query tokens) and measures the peak of the scoring kernel
// on the same shape in cache (multiply-adds per second), the bound that full scoring is compared
// against. Prints one JSON object.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "io/npy_reader.hpp"
#include "orvanel/index_file.hpp"
#include "orvanel/search.hpp"
#include "quantization/pq_kernels.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Multiply-adds per second of rows_times_matrix on rows x dim times dim x q, all in cache.
double kernel_peak(uint64_t dim, uint64_t q) {
  const size_t rows = 128;
  std::vector<float> a(rows * dim, 0.5f), b(dim * q, 0.25f), out(rows * q);
  std::vector<const float*> pointers(rows);
  for (size_t i = 0; i < rows; ++i) pointers[i] = a.data() + i * dim;
  const auto& kernel = orvanel::detail::pq_kernels();
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const int calls = 200;
    const auto start = Clock::now();
    for (int c = 0; c < calls; ++c) {
      kernel.rows_times_matrix(pointers.data(), rows, dim, b.data(), q, out.data(), q);
      asm volatile("" : : "r"(out.data()) : "memory");
    }
    best = std::max(best, double(calls) * rows * dim * q / seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 10) {
    std::fprintf(stderr,
                 "usage: %s INDEX QUERIES.npy OFFSETS.npy K K_CENTROIDS K_DOCS [K_FULL [ALPHA "
                 "[K_PART]]]\n",
                 argv[0]);
    return 2;
  }
  using namespace orvanel;
  const Orvanel index = read_from_file(argv[1]);
  const F32Matrix tokens = read_f32_2d_npy(argv[2]);
  const std::vector<uint64_t> offsets = read_token_ids_npy(argv[3]);
  SearchParams params;
  params.k = std::strtoull(argv[4], nullptr, 10);
  params.k_centroids = std::strtoull(argv[5], nullptr, 10);
  params.k_docs_to_score = std::strtoull(argv[6], nullptr, 10);
  if (argc >= 8 && std::strcmp(argv[7], "none") != 0) {
    params.k_docs_fully_scored = std::strtoull(argv[7], nullptr, 10);
  }
  if (argc >= 9) {
    params.alpha = std::strcmp(argv[8], "none") == 0
                       ? std::nullopt
                       : std::optional<float>(std::strtof(argv[8], nullptr));
  }
  if (argc >= 10) params.k_docs_partly_scored = std::strtoull(argv[9], nullptr, 10);
  const uint64_t dim = tokens.cols;

  std::vector<MultiVector<float>> queries;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    queries.emplace_back(std::span<const float>(tokens.values)
                             .subspan(offsets[i] * dim, (offsets[i + 1] - offsets[i]) * dim),
                         dim);
  }

  std::vector<ScoredNode> probes;
  const uint64_t ef = std::max(default_ef_search(params.k_centroids), params.k_centroids);
  auto start = Clock::now();
  for (const MultiVector<float>& q : queries) {
    for (std::span<const float> row : q) index.centroids_hnsw->search(row, ef, 0.0f, probes);
  }
  const double probe_s = seconds_since(start);

  SearchParams first_stage = params;
  first_stage.k_docs_to_score = 0;
  start = Clock::now();
  for (const MultiVector<float>& q : queries) search_query(index, q, first_stage);
  const double first_stage_s = seconds_since(start);

  // Each stage's time includes those before it: the search cut short after it.
  auto cut_short = [&](bool partly) {
    SearchParams no_full = params;
    no_full.k_docs_fully_scored = 0;
    if (!partly) no_full.k_docs_partly_scored.reset();
    const auto begin = Clock::now();
    for (const MultiVector<float>& q : queries) search_query(index, q, no_full);
    return seconds_since(begin);
  };
  const double centroid_stage_s = params.k_docs_fully_scored ? cut_short(false) : first_stage_s;
  const double partial_stage_s = params.k_docs_partly_scored ? cut_short(true) : centroid_stage_s;

  start = Clock::now();
  size_t results = 0;
  for (const MultiVector<float>& q : queries) results += search_query(index, q, params).size();
  const double total_s = seconds_since(start);

  // Without alpha pruning, every fully scored document comes back when k is unlimited.
  SearchParams census = params;
  census.k = UINT64_MAX;
  uint64_t docs = 0, tokens_scored = 0, macs = 0, query_tokens = 0;
  for (const MultiVector<float>& q : queries) {
    query_tokens += q.size();
    if (params.alpha) continue;
    for (const ScoredDoc& d : search_query(index, q, census)) {
      const uint64_t n = index.documents.get(d.doc_id).size();
      ++docs;
      tokens_scored += n;
      macs += n * dim * q.size();
    }
  }
  const double n_queries = double(queries.size());
  const uint64_t mean_q =
      queries.empty() ? 0 : (query_tokens + queries.size() / 2) / queries.size();

  std::printf(
      "{\"probes\": %.6f, \"first_stage\": %.6f, \"centroid_stage\": %.6f, "
      "\"partial_stage\": %.6f, \"total\": %.6f, "
      "\"results\": %zu, \"fully_scored_docs\": %.2f, \"fully_scored_tokens\": %.1f, "
      "\"decode_macs\": %.0f, \"kernel_peak_macs_per_s\": %.4g, \"mean_query_tokens\": %llu}\n",
      probe_s, first_stage_s, centroid_stage_s, partial_stage_s, total_s, results, docs / n_queries,
      tokens_scored / n_queries, macs / n_queries, kernel_peak(dim, std::max<uint64_t>(mean_q, 1)),
      static_cast<unsigned long long>(mean_q));
  return 0;
}
