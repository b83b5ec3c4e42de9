#include "vectors/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "support/errors.hpp"

namespace orvanel {
namespace {

// Dimensions that leave every tail of the lane order in play: none, the 16/8/4-element steps,
// single elements, and several 32-element blocks.
constexpr size_t kDims[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  12,  15,  16,  17, 28,
                            31, 32, 33, 47, 48, 60, 63, 64, 65, 127, 128, 384, 391};

uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// The fast paths this CPU can run.
std::vector<const KernelTable*> fast_tables() {
  std::vector<const KernelTable*> out;
  for (Isa isa : {Isa::avx2, Isa::avx512}) {
    if (const KernelTable* t = kernels_for(isa)) out.push_back(t);
  }
  return out;
}

// Operands for one dimension; the pointers start one element into their buffers so that no
// load is aligned by accident.
struct Operands {
  std::vector<float> fa, fb;
  std::vector<f16> ha, hb;
  Operands(size_t d, uint32_t seed) : fa(d + 1), fb(d + 1), ha(d + 1), hb(d + 1) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (size_t i = 0; i <= d; ++i) {
      fa[i] = normal(gen);
      fb[i] = normal(gen);
      ha[i] = f32_to_f16(normal(gen));
      hb[i] = f32_to_f16(normal(gen) * 3.0f);
    }
  }
  const float* qa() const { return fa.data() + 1; }
  const float* qb() const { return fb.data() + 1; }
  const f16* va() const { return ha.data() + 1; }
  const f16* vb() const { return hb.data() + 1; }
};

// |result - exact| must stay within 1e-5 of the sum of |products| (computed in double).
void expect_close_to_exact(float result, size_t d, double (*term)(size_t, const Operands&),
                           const Operands& ops, const char* what) {
  double exact = 0, magnitude = 0;
  for (size_t i = 0; i < d; ++i) {
    exact += term(i, ops);
    magnitude += std::fabs(term(i, ops));
  }
  EXPECT_LE(std::fabs(double(result) - exact), 1e-5 * magnitude + 1e-30) << what << " d=" << d;
}

TEST(KernelsTest, PortableKernelsMatchExactSums) {
  const KernelTable& p = *kernels_for(Isa::portable);
  for (size_t d : kDims) {
    const Operands ops(d, uint32_t(d));
    expect_close_to_exact(
        p.dot_f32_f16(ops.qa(), ops.vb(), d), d,
        [](size_t i, const Operands& o) { return double(o.qa()[i]) * f16_to_f32(o.vb()[i]); }, ops,
        "dot_f32_f16");
    expect_close_to_exact(
        p.dot_f16_f16(ops.va(), ops.vb(), d), d,
        [](size_t i, const Operands& o) {
          return double(f16_to_f32(o.va()[i])) * f16_to_f32(o.vb()[i]);
        },
        ops, "dot_f16_f16");
    expect_close_to_exact(
        p.dot_f32_f32(ops.qa(), ops.qb(), d), d,
        [](size_t i, const Operands& o) { return double(o.qa()[i]) * o.qb()[i]; }, ops,
        "dot_f32_f32");
    expect_close_to_exact(
        p.l2sq_f32(ops.qa(), ops.qb(), d), d,
        [](size_t i, const Operands& o) {
          const double diff = double(o.qa()[i]) - o.qb()[i];
          return diff * diff;
        },
        ops, "l2sq_f32");
  }
}

// Every fast path sums in the portable order, so it must give the portable bits (which are
// within rounding of the exact sums, above).
TEST(KernelsTest, FastPathsGivePortableBits) {
  const KernelTable& p = *kernels_for(Isa::portable);
  const auto tables = fast_tables();
  if (tables.empty()) GTEST_SKIP() << "no SIMD path on this CPU";
  for (const KernelTable* t : tables) {
    for (size_t d : kDims) {
      const Operands ops(d, uint32_t(d) + 1000);
      SCOPED_TRACE(std::string(t->name) + " d=" + std::to_string(d));
      EXPECT_EQ(bits_of(t->dot_f32_f16(ops.qa(), ops.vb(), d)),
                bits_of(p.dot_f32_f16(ops.qa(), ops.vb(), d)));
      EXPECT_EQ(bits_of(t->dot_f16_f16(ops.va(), ops.vb(), d)),
                bits_of(p.dot_f16_f16(ops.va(), ops.vb(), d)));
      EXPECT_EQ(bits_of(t->dot_f32_f32(ops.qa(), ops.qb(), d)),
                bits_of(p.dot_f32_f32(ops.qa(), ops.qb(), d)));
      EXPECT_EQ(bits_of(t->l2sq_f32(ops.qa(), ops.qb(), d)),
                bits_of(p.l2sq_f32(ops.qa(), ops.qb(), d)));
    }
  }
}

// The row kernels (consecutive rows and gathered ones) must agree with the single-vector kernel
// row by row, for row counts that leave every remainder of the row blocking and dimensions with
// and without the row prefetching.
TEST(KernelsTest, RowKernelMatchesSingleVectorKernel) {
  std::vector<const KernelTable*> tables = fast_tables();
  tables.push_back(kernels_for(Isa::portable));
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (size_t d : {0, 1, 17, 32, 65, 128, 200, 384}) {
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13}) {
      std::vector<float> q(d + 1);
      std::vector<f16> rows(n * d + 1);
      for (float& x : q) x = normal(gen);
      for (f16& x : rows) x = f32_to_f16(normal(gen));
      for (const KernelTable* t : tables) {
        std::vector<float> out(n + 1, -1.0f);
        t->dot_f32_f16_rows(q.data() + 1, rows.data() + 1, n, d, out.data());
        for (size_t r = 0; r < n; ++r) {
          const float single = t->dot_f32_f16(q.data() + 1, rows.data() + 1 + r * d, d);
          ASSERT_EQ(bits_of(out[r]), bits_of(single))
              << t->name << " d=" << d << " n=" << n << " row " << r;
        }
        EXPECT_EQ(out[n], -1.0f) << t->name << ": wrote past the last row";

        // The gathered form over the same rows in another order, one of them twice.
        std::vector<const f16*> scattered(n);
        for (size_t r = 0; r < n; ++r) scattered[r] = rows.data() + 1 + ((r * 5 + 3) % n) * d;
        if (n > 2) scattered[1] = scattered[n - 1];
        std::fill(out.begin(), out.end(), -1.0f);
        t->dot_f32_f16_gathered(q.data() + 1, scattered.data(), n, d, out.data());
        for (size_t r = 0; r < n; ++r) {
          const float single = t->dot_f32_f16(q.data() + 1, scattered[r], d);
          ASSERT_EQ(bits_of(out[r]), bits_of(single))
              << t->name << " gathered d=" << d << " n=" << n << " row " << r;
        }
        EXPECT_EQ(out[n], -1.0f) << t->name << ": gathered wrote past the last row";
      }
    }
  }
}

TEST(KernelsTest, KnownValuesOnEveryPath) {
  std::vector<const KernelTable*> tables = fast_tables();
  tables.push_back(kernels_for(Isa::portable));
  const float q[] = {1, 2, 3};
  const f16 v[] = {f32_to_f16(0.5f), f32_to_f16(0.25f), f32_to_f16(2.0f)};
  const float a[] = {1, 2, 3}, b[] = {4, 0, 3};
  for (const KernelTable* t : tables) {
    EXPECT_EQ(t->dot_f32_f16(q, v, 3), 7.0f) << t->name;
    EXPECT_EQ(t->dot_f16_f16(v, v, 3), 4.3125f) << t->name;
    EXPECT_EQ(t->l2sq_f32(a, b, 3), 13.0f) << t->name;
    EXPECT_EQ(t->dot_f32_f32(a, b, 3), 13.0f) << t->name;
    EXPECT_EQ(t->dot_f32_f16(q, v, 0), 0.0f) << t->name;
  }
  EXPECT_EQ(dot_f32_f16(std::span<const float>(q), std::span<const f16>(v)), 7.0f);
}

TEST(KernelsTest, DispatchPicksTheWidestPathAndSpanFormsCheckLengths) {
  const KernelTable* best = kernels_for(Isa::avx512);
  if (!best) best = kernels_for(Isa::avx2);
  if (!best) best = kernels_for(Isa::portable);
  EXPECT_EQ(&kernels(), best);
  EXPECT_EQ(&kernels(), &kernels());

  const std::vector<float> f3(3), f2(2);
  const std::vector<f16> h3(3), h2(2);
  EXPECT_THROW(dot_f32_f16(f3, h2), InternalFault);
  EXPECT_THROW(dot_f16_f16(h3, h2), InternalFault);
  EXPECT_THROW(l2sq_f32(f3, f2), InternalFault);
  EXPECT_THROW(dot_f32_f32(f2, f3), InternalFault);
  EXPECT_EQ(l2sq_f32(f3, f3), 0.0f);
}

}  // namespace
}  // namespace orvanel
