// Times the product quantizer and the two-level quantizer's document scoring; driven by
// benchmarks/pq.py, which times FAISS and NumPy on the same data.
//
// Usage:
//   orvanel_pq_bench train --input rows.f32 --n N --dim D [--n-iter 10] [--seed 42]
//                          [--threads T] [--encode-trials 5] [--subspaces 32]
//     Trains a ProductQuantizer (of --subspaces subspaces) on the N x D float32 rows of the raw
//     file, then encodes every row (rows in parallel). Prints
//       bench step=train seconds=<s> cpu=<process CPU s>
//       bench step=encode seconds=<best of the trials> cpu=<least process CPU s of the trials>
//                         mse=<mean squared reconstruction error>
//   orvanel_pq_bench score --out-dir DIR [--docs 500] [--doc-len 100] [--q 32] [--dim 128]
//                          [--centroids 4096] [--normalize 1] [--min-time 2]
//                          [--paths prepare,cached,direct] [--subspaces 32]
//     Builds a quantizer (trained on synthetic tokens), encodes the documents and scores them
//     against one query on one thread, two ways:
//       cached: score_document as shipped (query-centroid products computed once per centroid
//               and query, reused across documents);
//       direct: per document, gather the coarse rows and multiply them with the query (one matrix
//               product per document), then the same max-sim kernel.
//     Both include prepare_query. Writes DIR/decoded.f32 (docs x doc_len x dim, the decoded
//     tokens), DIR/query.f32 (q x dim) and DIR/scores.f32 (docs) for the NumPy side, and prints
//       bench step=prepare seconds=<s per query>
//       bench step=score path=<cached|direct> seconds=<s per query> distinct=<centroids used>
//       check direct_equal=<0|1>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quantization/pq.hpp"
#include "quantization/pq_kernels.hpp"
#include "quantization/two_level_pq.hpp"
#include "support/parallel.hpp"
#include "vectors/f16.hpp"

namespace {

using namespace orvanel;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// CPU time of the process, all threads (less disturbed than wall time on a shared machine).
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Least time of one call over calls repeated for at least min_time seconds (and 3 calls). On a
// shared machine the least time is the one least disturbed by other processes.
template <class Fn>
double best_seconds_per_call(Fn&& fn, double min_time) {
  double best = 1e30;
  const auto start = clock_type::now();
  for (int calls = 0; calls < 3 || seconds_since(start) < min_time; ++calls) {
    const auto call_start = clock_type::now();
    fn();
    best = std::min(best, seconds_since(call_start));
  }
  return best;
}

bool write_file(const std::string& path, const void* data, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  return std::fclose(f) == 0 && ok;
}

int run_train(std::map<std::string, std::string>& opt) {
  const size_t n = std::stoull(opt["n"]);
  const size_t dim = std::stoull(opt["dim"]);
  const uint64_t n_iter = std::stoull(opt.count("n-iter") ? opt["n-iter"] : "10");
  const uint64_t seed = std::stoull(opt.count("seed") ? opt["seed"] : "42");
  const size_t threads = std::stoull(opt.count("threads") ? opt["threads"] : "2");
  const int encode_trials = std::stoi(opt.count("encode-trials") ? opt["encode-trials"] : "5");
  const uint64_t n_subspaces = std::stoull(opt.count("subspaces") ? opt["subspaces"] : "32");

  std::vector<float> rows(n * dim);
  FILE* f = std::fopen(opt["input"].c_str(), "rb");
  if (f == nullptr || std::fread(rows.data(), sizeof(float), rows.size(), f) != rows.size()) {
    std::fprintf(stderr, "cannot read %zu x %zu floats from %s\n", n, dim, opt["input"].c_str());
    return 1;
  }
  std::fclose(f);
  const DenseDatasetGeneric<float> training(std::move(rows), n, DenseScalarEncoder{dim});

  ThreadPool pool(threads);
  PoolScope scope(pool);
  auto start = clock_type::now();
  double cpu_start = process_cpu_seconds();
  const ProductQuantizer pq = ProductQuantizer::train(training, n_iter, seed, n_subspaces);
  std::printf("bench step=train seconds=%.6f cpu=%.6f\n", seconds_since(start),
              process_cpu_seconds() - cpu_start);
  std::fflush(stdout);

  std::vector<uint8_t> codes(n * n_subspaces);
  double best = 1e30, best_cpu = 1e30;
  for (int trial = 0; trial < encode_trials; ++trial) {
    start = clock_type::now();
    cpu_start = process_cpu_seconds();
    parallel_for_ranges(
        n,
        [&](size_t begin, size_t end) {
          // In batches, as documents are encoded.
          for (size_t i = begin; i < end; i += 32) {
            const size_t count = std::min<size_t>(32, end - i);
            pq.encode_rows(std::span<const float>(training.data()).subspan(i * dim, count * dim),
                           std::span<uint8_t>(codes.data() + i * n_subspaces, count * n_subspaces));
          }
        },
        4096);
    best = std::min(best, seconds_since(start));
    best_cpu = std::min(best_cpu, process_cpu_seconds() - cpu_start);
  }
  double error = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<float> decoded =
        pq.decode(std::span<const uint8_t>(codes.data() + i * n_subspaces, n_subspaces));
    const std::span<const float> x = training.get(i);
    for (size_t k = 0; k < dim; ++k) error += double(decoded[k] - x[k]) * (decoded[k] - x[k]);
  }
  std::printf("bench step=encode seconds=%.6f cpu=%.6f mse=%.6e\n", best, best_cpu,
              error / double(n * dim));
  return 0;
}

// Late interaction with one matrix product per document for the centroid term: the per-document
// alternative to the shipped per-query cache of centroid products.
float score_direct(const MultiVecTwoLevelProductQuantizer& qz, const QueryScoringContext& context,
                   std::span<const uint8_t> group, std::vector<const float*>& gathered,
                   std::vector<float>& products, std::vector<const float*>& rows,
                   std::vector<float>& norms, std::vector<float>& maxima) {
  const detail::PqKernelTable& kernel = detail::pq_kernels();
  const size_t n = group.size() / qz.output_dim(), q = context.q(), dim = qz.token_dim;
  gathered.resize(n);
  for (size_t j = 0; j < n; ++j) {
    uint32_t id;
    std::memcpy(&id, group.data() + 4 * j, 4);
    gathered[j] = qz.coarse_centroids.data().data() + size_t(id) * dim;
  }
  products.resize(n * q);
  kernel.rows_times_matrix(gathered.data(), n, dim, context.query_transposed().data(), q,
                           products.data(), q);
  rows.resize(n);
  for (size_t j = 0; j < n; ++j) rows[j] = products.data() + j * q;
  const float* weights = nullptr;
  if (qz.normalize) {
    norms.resize(n);
    for (size_t j = 0; j < n; ++j) {
      const uint8_t* p = group.data() + (4 + qz.n_subspaces()) * n + 2 * j;
      norms[j] = f16_to_f32(f16{uint16_t(p[0] | p[1] << 8)});
    }
    weights = norms.data();
  }
  maxima.assign(q, -std::numeric_limits<float>::infinity());
  kernel.max_sim(context.lookup_table().data(), qz.n_subspaces(), context.lookup_stride(), q,
                 group.data() + 4 * n, weights, rows.data(), n, maxima.data());
  float score = 0;
  for (size_t t = 0; t < q; ++t) score = score + maxima[t];
  return score;
}

int run_score(std::map<std::string, std::string>& opt) {
  auto get = [&](const char* key, const char* fallback) {
    return opt.count(key) ? opt[key] : std::string(fallback);
  };
  const size_t n_docs = std::stoull(get("docs", "500"));
  const size_t doc_len = std::stoull(get("doc-len", "100"));
  const size_t q = std::stoull(get("q", "32"));
  const size_t dim = std::stoull(get("dim", "128"));
  const size_t n_centroids = std::stoull(get("centroids", "4096"));
  const bool normalize = get("normalize", "1") != "0";
  const double min_time = std::stod(get("min-time", "2"));
  const uint64_t n_subspaces = std::stoull(get("subspaces", "32"));
  const std::string out_dir = get("out-dir", ".");
  std::set<std::string> paths;
  {
    const std::string list = get("paths", "prepare,cached,direct");
    for (size_t begin = 0; begin <= list.size();) {
      const size_t end = std::min(list.find(',', begin), list.size());
      paths.insert(list.substr(begin, end - begin));
      begin = end + 1;
    }
  }
  const auto wanted = [&](const char* path) { return paths.count(path) != 0; };

  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<uint64_t> pick(0, n_centroids - 1);
  auto noisy_tokens = [&](const std::vector<f16>& centroids, const std::vector<uint64_t>& ids) {
    std::vector<f16> out(ids.size() * dim);
    for (size_t j = 0; j < ids.size(); ++j) {
      for (size_t k = 0; k < dim; ++k) {
        out[j * dim + k] = f32_to_f16(f16_to_f32(centroids[ids[j] * dim + k]) + 0.3f * normal(gen));
      }
    }
    return out;
  };
  std::vector<f16> centroids(n_centroids * dim);
  for (f16& c : centroids) c = f32_to_f16(normal(gen));

  const size_t n_train = 20000;
  std::vector<uint64_t> train_ids(n_train);
  for (uint64_t& id : train_ids) id = pick(gen);
  const std::vector<f16> train_tokens = noisy_tokens(centroids, train_ids);
  const MultiVecTwoLevelProductQuantizer qz = MultiVecTwoLevelProductQuantizer::train_from_coarse(
      MultiVector<f16>(train_tokens, dim), centroids, n_centroids, train_ids, 4, normalize, 42,
      n_subspaces);

  std::vector<std::vector<uint8_t>> docs(n_docs);
  std::set<uint64_t> distinct;
  for (auto& doc : docs) {
    std::vector<uint64_t> ids(doc_len);
    for (uint64_t& id : ids) id = pick(gen);
    distinct.insert(ids.begin(), ids.end());
    doc = qz.encode_document(noisy_tokens(centroids, ids), ids);
  }
  std::vector<float> query(q * dim);
  for (float& x : query) x = normal(gen);
  const MultiVector<float> query_view(query, dim);

  // Scoring runs on the calling thread alone, as in a search.
  ThreadPool one(1);
  PoolScope scope(one);
  std::vector<float> scores(n_docs), direct(n_docs);
  if (wanted("prepare")) {
    const double seconds =
        best_seconds_per_call([&] { (void)qz.prepare_query(query_view); }, min_time);
    std::printf("bench step=prepare seconds=%.6e\n", seconds);
  }
  // The shipped path always runs: its scores are the ones written out.
  const double cached_s = best_seconds_per_call(
      [&] {
        QueryScoringContext context = qz.prepare_query(query_view);
        for (size_t i = 0; i < n_docs; ++i) scores[i] = qz.score_document(context, docs[i]);
      },
      wanted("cached") ? min_time : 0.0);
  std::printf("bench step=score path=cached seconds=%.6e distinct=%zu\n", cached_s,
              distinct.size());
  if (wanted("direct")) {
    std::vector<float> products, norms, maxima;
    std::vector<const float*> gathered, rows;
    const double direct_s = best_seconds_per_call(
        [&] {
          const QueryScoringContext context = qz.prepare_query(query_view);
          for (size_t i = 0; i < n_docs; ++i) {
            direct[i] = score_direct(qz, context, docs[i], gathered, products, rows, norms, maxima);
          }
        },
        min_time);
    std::printf("bench step=score path=direct seconds=%.6e distinct=%zu\n", direct_s,
                distinct.size());
    std::printf("check direct_equal=%d\n",
                int(std::memcmp(scores.data(), direct.data(), n_docs * sizeof(float)) == 0));
  }

  std::vector<float> decoded;
  decoded.reserve(n_docs * doc_len * dim);
  for (const auto& doc : docs) {
    const OwnedMultiVector<float> tokens = qz.decode_document(doc);
    decoded.insert(decoded.end(), tokens.values().begin(), tokens.values().end());
  }
  if (!write_file(out_dir + "/decoded.f32", decoded.data(), decoded.size() * sizeof(float)) ||
      !write_file(out_dir + "/query.f32", query.data(), query.size() * sizeof(float)) ||
      !write_file(out_dir + "/scores.f32", scores.data(), scores.size() * sizeof(float))) {
    std::fprintf(stderr, "cannot write to %s\n", out_dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvanel_pq_bench train|score [--option value]...\n");
    return 2;
  }
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    opt[argv[i] + 2] = argv[i + 1];
  }
  try {
    const std::string mode = argv[1];
    if (mode == "train") return run_train(opt);
    if (mode == "score") return run_score(opt);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
