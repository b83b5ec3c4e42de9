#include "clustering/kmeans.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "clustering/kmeans_kernels.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "testing/capture_fd.hpp"

namespace orvanel {
namespace {

using testing::CaptureFd;

float to_f32(float v) {
  return v;
}
float to_f32(f16 v) {
  return f16_to_f32(v);
}
template <class T>
T from_f32(float v) {
  if constexpr (std::is_same_v<T, f16>) {
    return f32_to_f16(v);
  } else {
    return v;
  }
}

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// (distance bits, index) per row, as one comparable number.
std::vector<uint64_t> packed(const std::vector<float>& best, const std::vector<uint32_t>& index) {
  std::vector<uint64_t> out;
  for (size_t r = 0; r < best.size(); ++r) {
    out.push_back(uint64_t(bits_of(best[r])) << 32 | index[r]);
  }
  return out;
}

// Over any two contiguous containers of one element type (std::vector, Buffer).
template <class A, class B>
bool same_bits(const A& a, const B& b) {
  static_assert(std::is_same_v<typename A::value_type, typename B::value_type>);
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(typename A::value_type)) == 0);
}

// n rows around `n_blobs` random means; with `copies` > 1 every row appears that many times in
// a row, so that initial samples often hold equal rows and clusters go empty.
template <class T>
DenseDatasetGeneric<T> blobs(size_t n, size_t dim, size_t n_blobs, uint32_t seed,
                             size_t copies = 1) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> means(n_blobs * dim);
  for (float& m : means) m = 4.0f * normal(gen);
  std::vector<T> data(n * dim);
  for (size_t i = 0; i < n; i += copies) {
    const size_t blob = gen() % n_blobs;
    for (size_t d = 0; d < dim; ++d) {
      const T v = from_f32<T>(means[blob * dim + d] + normal(gen));
      for (size_t c = i; c < std::min(n, i + copies); ++c) data[c * dim + d] = v;
    }
  }
  return DenseDatasetGeneric<T>(std::move(data), n, DenseScalarEncoder{dim});
}

// The distance every path computes: (x[d] - c[d])^2 added in dimension order with fma.
float kernel_distance(const float* x, const float* c, size_t dim) {
  float acc = 0.0f;
  for (size_t d = 0; d < dim; ++d) {
    const float diff = x[d] - c[d];
    acc = std::fma(diff, diff, acc);
  }
  return acc;
}

template <class Container>
std::vector<float> widened(const Container& v) {
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = to_f32(v[i]);
  return out;
}

// Nearest centre by the plain loop: centre 0 first, replaced only by a strictly smaller distance.
std::vector<NearestCentre> naive_assign(std::span<const float> x, size_t n,
                                        std::span<const float> c, size_t k, size_t dim) {
  std::vector<NearestCentre> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = {kernel_distance(x.data() + i * dim, c.data(), dim), 0};
    for (size_t j = 1; j < k; ++j) {
      const float dist = kernel_distance(x.data() + i * dim, c.data() + j * dim, dim);
      if (dist < out[i].first) out[i] = {dist, uint32_t(j)};
    }
  }
  return out;
}

// Lloyd's algorithm written the slow, obvious way (k scans of the assignment list per update),
// with the same generators; it also records what every iteration reports.
template <class T>
struct Reference {
  std::vector<T> centres;
  uint64_t rows = 0;
  std::string log;                             // the verbose text, durations replaced by "<t>"
  std::vector<std::vector<float>> objectives;  // per run
  std::vector<std::vector<uint64_t>> splits;   // per run
};

template <class T>
Reference<T> reference_kmeans(const DenseDatasetGeneric<T>& data, size_t k, uint64_t seed,
                              uint64_t n_iter, uint64_t n_redo) {
  const size_t n = data.n_vecs(), dim = data.dim();
  const std::vector<float> x = widened(data.data());
  Reference<T> ref;
  ref.log = format("Clustering {} points in {}D to {} clusters, redo {} times, {} iterations\n", n,
                   dim, k, n_redo, n_iter);
  Rng split_rng(seed);
  float best = 3.4028235e38f;
  for (uint64_t run = 0; run < n_redo; ++run) {
    Rng init_rng(seed + 1);
    const std::vector<uint64_t> sample = init_rng.sample_without_replacement(n, k);
    std::vector<T> centres(k * dim);
    for (size_t j = 0; j < k; ++j) {
      for (size_t d = 0; d < dim; ++d) centres[j * dim + d] = data.data()[sample[j] * dim + d];
    }
    ref.objectives.emplace_back();
    ref.splits.emplace_back();
    float imbalance_sum = 0.0f;
    uint64_t split_total = 0;
    for (uint64_t iter = 0; iter < n_iter; ++iter) {
      const std::vector<NearestCentre> a = naive_assign(x, n, widened(centres), k, dim);
      float objective = -0.0f;
      for (const NearestCentre& p : a) objective += p.first;
      std::vector<float> sums(k * dim, 0.0f), h(k, 0.0f);
      for (size_t c = 0; c < k; ++c) {
        size_t count = 0;
        for (size_t i = 0; i < n; ++i) {
          if (a[i].second != c) continue;
          for (size_t d = 0; d < dim; ++d) sums[c * dim + d] += x[i * dim + d];
          ++count;
        }
        h[c] = float(count);
        for (size_t d = 0; count > 0 && d < dim; ++d) sums[c * dim + d] /= float(count);
      }
      const uint64_t splits = split_empty_clusters(sums, h, n, split_rng);
      for (size_t i = 0; i < sums.size(); ++i) centres[i] = from_f32<T>(sums[i]);
      const float imbalance = cluster_imbalance(h);
      imbalance_sum += imbalance;
      split_total += splits;
      ref.objectives.back().push_back(objective);
      ref.splits.back().push_back(splits);
      if (best > objective) {
        ref.log += format("New best objective: {} (keep new clusters)\n", objective);
        best = objective;
        ref.centres = centres;
        ref.rows = k;
      }
      ref.log +=
          format("Iteration {}, imbalance: {}, splits: {}, search time: <t> split time: <t> \n",
                 iter, imbalance, splits);
    }
    ref.log += format("Outer iteration {} -- average imbalance: {}, splits: {}\n", run,
                      imbalance_sum / float(n_iter + 1), split_total);
  }
  return ref;
}

// The verbose text with every duration replaced by "<t>"; fails on a malformed duration.
std::string mask_durations(const std::string& text) {
  static const std::regex duration(R"(\d+\.\d\d(s|ms|µs|ns)( |$))");
  return std::regex_replace(text, duration, "<t>$2");
}

template <class T>
class KMeansTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float>;
TYPED_TEST_SUITE(KMeansTyped, ElementTypes);

// The whole training, verbose text included, equals the straightforward algorithm bit for bit,
// with 1 and 3 threads; within a run the objective never rises between split-free iterations.
TYPED_TEST(KMeansTyped, MatchesStraightforwardLloydOnAnyThreadCount) {
  using T = TypeParam;
  struct Case {
    size_t n, dim, k, copies;
    uint64_t seed, n_iter, n_redo;
  };
  const Case cases[] = {
      {600, 5, 33, 1, 3, 6, 2},   // a partial block of centres, two runs
      {240, 3, 30, 6, 11, 5, 3},  // duplicated rows: empty clusters get split
      {300, 17, 1, 1, 5, 3, 1},   // k = 1
      {2000, 40, 70, 1, 9, 4, 1},
  };
  uint64_t total_splits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(format("n={} dim={} k={}", c.n, c.dim, c.k));
    const DenseDatasetGeneric<T> data = blobs<T>(c.n, c.dim, 12, uint32_t(c.seed), c.copies);
    const Reference<T> ref = reference_kmeans(data, c.k, c.seed, c.n_iter, c.n_redo);
    for (size_t threads : {1, 3}) {
      ThreadPool pool(threads);
      PoolScope scope(pool);
      CaptureFd out(1);
      const DenseDatasetGeneric<T> got =
          train_kmeans(data, c.k, KMeansConfig{c.seed, c.n_iter, c.n_redo, true});
      const std::string log = out.text();
      EXPECT_EQ(got.n_vecs(), ref.rows);
      EXPECT_EQ(got.dim(), c.dim);
      EXPECT_TRUE(same_bits(got.data(), ref.centres)) << threads << " threads";
      EXPECT_EQ(mask_durations(log), ref.log);
    }
    for (size_t run = 0; run < ref.objectives.size(); ++run) {
      for (uint64_t s : ref.splits[run]) total_splits += s;
      // f16 rounding of the centres may cost a little, so the property is checked on f32.
      for (size_t i = 1; i < ref.objectives[run].size(); ++i) {
        if (ref.splits[run][i - 1] == 0 && std::is_same_v<T, float>) {
          EXPECT_LE(ref.objectives[run][i], ref.objectives[run][i - 1]) << "run " << run;
        }
      }
    }
  }
  EXPECT_GT(total_splits, 0u) << "the cases should exercise splitting";
}

TYPED_TEST(KMeansTyped, AssignNearestEqualsNaiveSearch) {
  using T = TypeParam;
  struct Shape {
    size_t n, dim, k;
  };
  // Dimensions with and without whole groups of eight, one, zero and many.
  for (const auto& [n, dim, k] : {Shape{1000, 37, 300}, Shape{77, 1, 5}, Shape{50, 0, 3},
                                  Shape{9, 128, 65}, Shape{300, 11, 40}, Shape{300, 12, 40}}) {
    const DenseDatasetGeneric<T> data = blobs<T>(n, dim, 20, 1);
    const DenseDatasetGeneric<T> centres = blobs<T>(k, dim, 20, 2);
    const std::vector<NearestCentre> got = assign_nearest(data, centres);
    const std::vector<NearestCentre> want =
        naive_assign(widened(data.data()), n, widened(centres.data()), k, dim);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].second, want[i].second) << "row " << i;
      ASSERT_EQ(bits_of(got[i].first), bits_of(want[i].first)) << "row " << i;
      // And within rounding of the library's l2 kernel.
      const std::vector<float> x = widened(std::vector<T>(data.get(i).begin(), data.get(i).end()));
      const std::vector<float> cj = widened(
          std::vector<T>(centres.get(got[i].second).begin(), centres.get(got[i].second).end()));
      EXPECT_NEAR(got[i].first, l2sq_f32(x, cj), 1e-5f * (1.0f + got[i].first));
    }
  }
}

// Equal distances go to the lowest index: exact ties between distinct centres, and identical
// centres in different blocks of the kernels' layout.
TEST(KMeans, TiesGoToTheLowestCentre) {
  for (size_t dim : {8, 16}) {
    SCOPED_TRACE(format("dim={}", dim));
    const size_t k = 70;
    Buffer<float> c = blobs<float>(k, dim, 5, 3).data();
    auto set_centre = [&](size_t j, std::vector<float> v) {
      std::copy(v.begin(), v.end(), c.begin() + j * dim);
    };
    std::vector<float> a(dim, 100.0f), b(dim, 100.0f), mid(dim, 100.0f);
    b[0] = 102.0f;
    mid[0] = 101.0f;
    set_centre(40, b);
    set_centre(3, a);
    set_centre(45, a);
    set_centre(66, a);  // mid is exactly 1 away from a and from b
    std::vector<float> rows = mid;
    rows.insert(rows.end(), a.begin(), a.end());
    const DenseDatasetGeneric<float> data(rows, 2, DenseScalarEncoder{dim});
    const auto got =
        assign_nearest(data, DenseDatasetGeneric<float>(c, k, DenseScalarEncoder{dim}));
    EXPECT_EQ(got[0], NearestCentre(1.0f, 3));
    EXPECT_EQ(got[1], NearestCentre(0.0f, 3));

    set_centre(3, b);  // now the lowest of the exact-1 ties is b at 3
    const auto again =
        assign_nearest(data, DenseDatasetGeneric<float>(c, k, DenseScalarEncoder{dim}));
    EXPECT_EQ(again[0], NearestCentre(1.0f, 3));
    EXPECT_EQ(again[1], NearestCentre(0.0f, 45));
  }
}

// Rows far from the origin that differ from each other by one f16 step in one component: each
// still finds the centre equal to it, at distance 0. A norm-expanded distance loses these
// differences to cancellation.
TEST(KMeans, RowsOnCentresFindThemFarFromTheOrigin) {
  const size_t n = 200, dim = 64;
  std::vector<f16> rows(n * dim);
  for (size_t i = 0; i < n; ++i) {
    for (size_t d = 0; d < dim; ++d) rows[i * dim + d] = f32_to_f16(8.0f + float(d % 7) / 8.0f);
    f16& bumped = rows[i * dim + i % dim];
    bumped.bits = uint16_t(bumped.bits + 1 + i / dim);
  }
  const DenseDatasetGeneric<f16> data(rows, n, DenseScalarEncoder{dim});
  const std::vector<NearestCentre> got = assign_nearest(data, data);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], NearestCentre(0.0f, uint32_t(i))) << i;
}

// Screening by the expanded form only ever proposes; the result stays the direct form's, bit for
// bit, on rows built to sit where its estimates are least sure: on centres, between two centres,
// on duplicated centres, one ulp off a centre, far from the origin and near it.
TEST(KMeans, ScreeningKeepsTheDirectResult) {
  for (size_t dim : {12, 40, 128}) {
    for (float offset : {0.0f, 8.0f, 300.0f}) {
      SCOPED_TRACE(format("dim={} offset={}", dim, offset));
      const size_t k = 70;
      Buffer<float> c = blobs<float>(k, dim, 6, 7).data();
      for (float& v : c) v = v * 0.01f + offset;
      std::copy(c.begin() + 5 * dim, c.begin() + 6 * dim, c.begin() + 50 * dim);  // duplicate
      std::vector<float> rows;
      for (size_t j = 0; j + 1 < k; ++j) {
        const float* a = c.data() + j * dim;
        const float* b = c.data() + (j + 1) * dim;
        for (size_t d = 0; d < dim; ++d) rows.push_back(a[d]);                  // on a centre
        for (size_t d = 0; d < dim; ++d) rows.push_back(0.5f * (a[d] + b[d]));  // between two
        for (size_t d = 0; d < dim; ++d) {
          rows.push_back(d == j % dim ? std::nextafter(a[d], 1e30f) : a[d]);  // one ulp off
        }
      }
      const size_t n = rows.size() / dim;
      const std::vector<NearestCentre> want = naive_assign(rows, n, c, k, dim);
      for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
        const detail::KMeansKernelTable* t = detail::kmeans_kernels_for(isa);
        if (t == nullptr) continue;
        const std::vector<NearestCentre> got = detail::assign_nearest_with(
            *t, DenseDatasetGeneric<float>(rows, n, DenseScalarEncoder{dim}),
            DenseDatasetGeneric<float>(c, k, DenseScalarEncoder{dim}));
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(got[i].second, want[i].second) << t->name << " row " << i;
          ASSERT_EQ(bits_of(got[i].first), bits_of(want[i].first)) << t->name << " row " << i;
        }
      }
    }
  }
}

TEST(KMeans, NonFiniteDistances) {
  const size_t dim = 3;
  const float inf = std::numeric_limits<float>::infinity();
  const DenseDatasetGeneric<float> centres({0, 0, 0, 1, 1, 1}, 2, DenseScalarEncoder{dim});
  // +inf against every centre keeps centre 0, as the plain loop does.
  const auto far =
      assign_nearest(DenseDatasetGeneric<float>({inf, 0, 0}, 1, DenseScalarEncoder{dim}), centres);
  EXPECT_EQ(far[0], NearestCentre(inf, 0));
  // NaN in a row, and +inf against +inf (inf - inf), are faults.
  EXPECT_THROW(
      assign_nearest(DenseDatasetGeneric<float>({0, std::nanf(""), 0}, 1, DenseScalarEncoder{dim}),
                     centres),
      InternalFault);
  EXPECT_THROW(assign_nearest(DenseDatasetGeneric<float>({inf, 0, 0}, 1, DenseScalarEncoder{dim}),
                              DenseDatasetGeneric<float>({inf, 0, 0}, 1, DenseScalarEncoder{dim})),
               InternalFault);
  // A NaN row in a wider matrix too.
  Buffer<float> wide = blobs<float>(20, 16, 3, 1).data();
  wide[100] = std::nanf("");
  EXPECT_THROW(assign_nearest(DenseDatasetGeneric<float>(wide, 20, DenseScalarEncoder{16}),
                              DenseDatasetGeneric<float>(blobs<float>(5, 16, 3, 2).data(), 5,
                                                         DenseScalarEncoder{16})),
               InternalFault);
  Buffer<float> data = blobs<float>(100, dim, 3, 1).data();
  data[150] = std::nanf("");
  EXPECT_THROW(train_kmeans(DenseDatasetGeneric<float>(data, 100, DenseScalarEncoder{dim}), 4,
                            KMeansConfig{1, 3, 1, false}),
               InternalFault);
  EXPECT_THROW(assign_nearest(DenseDatasetGeneric<float>(data, 100, DenseScalarEncoder{dim}),
                              DenseDatasetGeneric<float>({}, 0, DenseScalarEncoder{dim})),
               InternalFault);
}

TEST(KMeans, SpecialSizes) {
  // n = k: a copy of the rows and only the warning.
  const DenseDatasetGeneric<f16> five = blobs<f16>(5, 4, 2, 1);
  {
    CaptureFd out(1);
    const DenseDatasetGeneric<f16> got =
        train_kmeans(five, 5, KMeansConfig{std::nullopt, 10, 1, true});
    EXPECT_EQ(out.text(), "WARNING: number of training data is equal to the number of clusters.\n");
    EXPECT_TRUE(same_bits(got.data(), five.data()));
  }
  // n_iter = 0 or n_redo = 0: no centres.
  {
    CaptureFd out(1);
    EXPECT_EQ(train_kmeans(five, 2, KMeansConfig{7, 0, 2, true}).n_vecs(), 0u);
    EXPECT_EQ(out.text(),
              "Clustering 5 points in 4D to 2 clusters, redo 2 times, 0 iterations\n"
              "Outer iteration 0 -- average imbalance: 0, splits: 0\n"
              "Outer iteration 1 -- average imbalance: 0, splits: 0\n");
  }
  EXPECT_EQ(train_kmeans(five, 2, KMeansConfig{7, 3, 0, false}).n_vecs(), 0u);
  // Without a seed both generators come from the operating system.
  EXPECT_EQ(train_kmeans(five, 2, KMeansConfig{std::nullopt, 2, 2, false}).n_vecs(), 2u);
  // k > n.
  try {
    train_kmeans(five, 6, KMeansConfig{1, 2, 1, false});
    ADD_FAILURE() << "k > n must fail";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "`amount` of samples must be less than or equal to `length`");
  }
  // Every objective overflows to +inf (rows 1e20 apart): no iteration beats the start value.
  const DenseDatasetGeneric<float> huge({0.0f, 1e20f, 2e20f, 3e20f}, 4, DenseScalarEncoder{1});
  EXPECT_EQ(train_kmeans(huge, 2, KMeansConfig{1, 3, 1, false}).n_vecs(), 0u);
}

TEST(KMeans, SplitEmptyClusters) {
  // One empty cluster and a donor that is always taken ((8 - 1) / (10 - 3) = 1 > any draw):
  // one draw, the 1 +- 1/1024 perturbation alternating by component, halved sizes.
  std::vector<float> centres = {1024, 2048, -1024, 5, 5, 5, 7, 7, 7};
  std::vector<float> h = {8, 0, 2};
  Rng rng(42), replay(42);
  EXPECT_EQ(split_empty_clusters(centres, h, 10, rng), 1u);
  EXPECT_EQ(centres, (std::vector<float>{1023, 2050, -1023, 1025, 2046, -1025, 7, 7, 7}));
  EXPECT_EQ(h, (std::vector<float>{4, 4, 2}));
  replay.uniform_f32();
  EXPECT_EQ(rng.next_u64(), replay.next_u64()) << "exactly one draw per candidate";

  // Two empty clusters: the second split sees the halved donor, and no cluster stays empty.
  for (uint64_t seed = 0; seed < 20; ++seed) {
    std::vector<float> c(3 * 2, 1.0f);
    std::vector<float> sizes = {0, 0, 20};
    Rng r(seed);
    EXPECT_EQ(split_empty_clusters(c, sizes, 20, r), 2u);
    EXPECT_EQ(sizes[1], 5.0f);
    EXPECT_EQ(sizes[0] + sizes[2], 15.0f);
  }
  // Nothing empty: nothing drawn.
  std::vector<float> full = {3, 1, 2};
  std::vector<float> c3(3, 0.0f);
  Rng untouched(1), fresh(1);
  EXPECT_EQ(split_empty_clusters(c3, full, 6, untouched), 0u);
  EXPECT_EQ(untouched.next_u64(), fresh.next_u64());
}

TEST(KMeans, ClusterImbalance) {
  EXPECT_EQ(cluster_imbalance(std::vector<float>{5, 5, 5, 5}), 1.0f);
  EXPECT_EQ(cluster_imbalance(std::vector<float>{7}), 1.0f);
  EXPECT_EQ(cluster_imbalance(std::vector<float>{4, 0}), 2.0f);
  EXPECT_EQ(cluster_imbalance(std::vector<float>{1, 3}), 1.25f);  // 2 * 10 / 16
}

// Every vectorised kernel returns the portable kernel's bits over dimensions with odd tails,
// partial row tiles, centre sets cut into separately merged chunks, and exact ties.
TEST(KMeansKernels, FastPathsMatchPortable) {
  const detail::KMeansKernelTable& portable = *detail::kmeans_kernels_for(Isa::portable);
  std::vector<const detail::KMeansKernelTable*> fast;
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (const auto* t = detail::kmeans_kernels_for(isa)) fast.push_back(t);
  }
  if (fast.empty()) GTEST_SKIP() << "no vectorised path on this CPU";
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr size_t B = detail::kCentreBlock;

  for (size_t dim : {0, 1, 3, 4, 7, 8, 16, 17, 31, 33, 128, 130}) {
    for (size_t n_blocks : {1, 2, 5}) {
      for (size_t n_rows : {1, 2, 3, 5, 6, 7, 8, 12, 13, 17, 25}) {
        SCOPED_TRACE(format("dim={} blocks={} rows={}", dim, n_blocks, n_rows));
        std::vector<float> blocks(n_blocks * B * dim), rows(n_rows * dim);
        for (float& v : blocks) v = std::round(normal(gen) * 4.0f) / 4.0f;  // coarse: many ties
        for (float& v : rows) v = std::round(normal(gen) * 4.0f) / 4.0f;
        // Centre 2 * B - 1 (or the last) repeats centre 1, and row 0 sits on it.
        const size_t twin = std::min(2 * B, n_blocks * B) - 1;
        for (size_t d = 0; d < dim; ++d) {
          blocks[(twin / B * dim + d) * B + twin % B] = blocks[d * B + 1];
          rows[d] = blocks[d * B + 1];
        }
        auto run = [&](const detail::KMeansKernelTable& t, size_t cut) {
          std::vector<float> best(n_rows, std::numeric_limits<float>::infinity());
          std::vector<uint32_t> index(n_rows, 0);
          bool ok = t.nearest_centres(rows.data(), n_rows, dim, blocks.data(), cut, 0, best.data(),
                                      index.data());
          ok &= t.nearest_centres(rows.data(), n_rows, dim, blocks.data() + cut * dim * B,
                                  n_blocks - cut, uint32_t(cut * B), best.data(), index.data());
          EXPECT_TRUE(ok);
          return packed(best, index);
        };
        const std::vector<uint64_t> want = run(portable, 0);
        EXPECT_EQ(want[0] >> 32, 0u);  // row 0 sits on centre 1 (or an equal, lower one)
        EXPECT_LE(want[0] & 0xffffffffu, 1u);
        for (const auto* t : fast) {
          EXPECT_EQ(run(*t, 0), want) << t->name;
          EXPECT_EQ(run(*t, n_blocks / 2), want) << t->name << " in two chunks";
        }
      }
    }
  }
  // NaN is reported by every path.
  for (const auto* t : {&portable, fast.back()}) {
    std::vector<float> blocks(B * 2, 1.0f), rows = {1.0f, std::nanf("")};
    float best = std::numeric_limits<float>::infinity();
    uint32_t index = 0;
    EXPECT_FALSE(t->nearest_centres(rows.data(), 1, 2, blocks.data(), 1, 0, &best, &index));
  }

  for (size_t dim : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 300}) {
    const size_t n = 40;
    std::vector<float> data32(n * dim);
    std::vector<f16> data16(n * dim);
    for (size_t i = 0; i < data32.size(); ++i) {
      data32[i] = normal(gen) * 100.0f;
      data16[i] = f32_to_f16(normal(gen) * 100.0f);
    }
    std::vector<size_t> list;
    for (size_t i = 0; i < 25; ++i) list.push_back(gen() % n);  // repeats allowed
    std::vector<float> want32(dim, 0.5f), want16(dim, 0.5f);
    portable.add_rows_f32(data32.data(), dim, list.data(), list.size(), want32.data());
    portable.add_rows_f16(data16.data(), dim, list.data(), list.size(), want16.data());
    for (const auto* t : fast) {
      std::vector<float> got32(dim, 0.5f), got16(dim, 0.5f);
      t->add_rows_f32(data32.data(), dim, list.data(), list.size(), got32.data());
      t->add_rows_f16(data16.data(), dim, list.data(), list.size(), got16.data());
      EXPECT_TRUE(same_bits(got32, want32)) << t->name << " dim " << dim;
      EXPECT_TRUE(same_bits(got16, want16)) << t->name << " dim " << dim;
    }
  }
}

}  // namespace
}  // namespace orvanel
