// Per-stage timing of query scoring on one thread, for benchmarks/search.py.
//
//   orvanel_search_bench INDEX QUERIES.npy OFFSETS.npy K K_CENTROIDS K_DOCS_TO_SCORE
//
// Times, over all queries: the graph probes alone (one beam search per query token), the first
// stage alone (probes, candidate gathering and the cut: a search that keeps no candidate), and
// the whole search. Prints one JSON object with the seconds of each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/npy_reader.hpp"
#include "orvanel/index_file.hpp"
#include "orvanel/search.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s INDEX QUERIES.npy OFFSETS.npy K K_CENTROIDS K_DOCS\n", argv[0]);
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

  start = Clock::now();
  size_t results = 0;
  for (const MultiVector<float>& q : queries) results += search_query(index, q, params).size();
  const double total_s = seconds_since(start);

  std::printf("{\"probes\": %.6f, \"first_stage\": %.6f, \"total\": %.6f, \"results\": %zu}\n",
              probe_s, first_stage_s, total_s, results);
  return 0;
}
