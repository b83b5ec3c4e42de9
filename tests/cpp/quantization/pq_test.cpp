#include "quantization/pq.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quantization/pq_kernels.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "testing/faults.hpp"

namespace orvanel {
namespace {

using detail::PqKernelTable;

std::vector<const PqKernelTable*> all_pq_tables() {
  std::vector<const PqKernelTable*> out;
  for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
    if (const PqKernelTable* t = detail::pq_kernels_for(isa)) out.push_back(t);
  }
  return out;
}

DenseDatasetGeneric<float> random_rows(size_t n, size_t d, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> data(n * d);
  for (float& x : data) x = normal(gen);
  return DenseDatasetGeneric<float>(std::move(data), n, DenseScalarEncoder{d});
}

constexpr size_t M = kDefaultPqSubspaces;

// n_subspaces codebooks whose codeword c of subspace m is value(m, c, k) at element k.
template <class Fn>
std::vector<Codebook> make_codebooks(size_t dsub, Fn value, size_t n_subspaces = M) {
  std::vector<Codebook> out;
  for (size_t m = 0; m < n_subspaces; ++m) {
    std::vector<float> rows(PQ_N_CODEWORDS * dsub);
    for (size_t c = 0; c < PQ_N_CODEWORDS; ++c) {
      for (size_t k = 0; k < dsub; ++k) rows[c * dsub + k] = value(m, c, k);
    }
    out.emplace_back(std::move(rows), PQ_N_CODEWORDS, DenseScalarEncoder{dsub});
  }
  return out;
}

// The transposed layout the encode kernels take (documented in pq_kernels.hpp).
std::vector<float> packed(const std::vector<Codebook>& codebooks, size_t dsub) {
  std::vector<float> out(codebooks.size() * dsub * PQ_N_CODEWORDS);
  for (size_t m = 0; m < codebooks.size(); ++m) {
    for (size_t c = 0; c < PQ_N_CODEWORDS; ++c) {
      for (size_t k = 0; k < dsub; ++k) {
        out[(m * dsub + k) * PQ_N_CODEWORDS + c] = codebooks[m].get(c)[k];
      }
    }
  }
  return out;
}

TEST(ProductQuantizerTest, ExactlyTheCodewordCountOfRowsGivesTheRowsAsCodebooks) {
  const size_t d = 64;
  const DenseDatasetGeneric<float> rows = random_rows(PQ_N_CODEWORDS, d, 1);
  const struct {
    uint64_t n_iter;
    std::optional<uint64_t> seed;
    size_t n_subspaces;
  } cases[] = {{0, 42, 32}, {10, std::nullopt, 32}, {3, 7, 32}, {3, 7, 8}, {2, 1, 64}};
  for (const auto& c : cases) {
    const size_t dsub = d / c.n_subspaces;
    testing::internal::CaptureStdout();
    const ProductQuantizer pq = ProductQuantizer::train(rows, c.n_iter, c.seed, c.n_subspaces);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Running K-Means for " + std::to_string(c.n_subspaces) + " subspaces\nK-Means finished\n");
    ASSERT_EQ(pq.dsub(), dsub);
    ASSERT_EQ(pq.n_subspaces(), c.n_subspaces);
    for (size_t m = 0; m < c.n_subspaces; ++m) {
      for (size_t i = 0; i < PQ_N_CODEWORDS; ++i) {
        for (size_t k = 0; k < dsub; ++k) {
          ASSERT_EQ(pq.codeword(m, i)[k], rows.get(i)[m * dsub + k]) << "m=" << m << " i=" << i;
        }
      }
    }
  }
}

TEST(ProductQuantizerTest, TrainingFailures) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(fault_of([] { ProductQuantizer::train(random_rows(255, 64, 2), 10, 42); }),
            "`amount` of samples must be less than or equal to `length`");
  EXPECT_EQ(fault_of([] { ProductQuantizer::train(random_rows(300, 40, 2), 10, 42); }),
            "d (40) is not divisible by M (32)");
  EXPECT_EQ(fault_of([] { ProductQuantizer::train(random_rows(300, 64, 2), 10, 42, 24); }),
            "d (64) is not divisible by M (24)");
  EXPECT_EQ(fault_of([] { ProductQuantizer::train(random_rows(300, 64, 2), 10, 42, 0); }),
            "d (64) is not divisible by M (0)");
  // Without iterations k-means keeps no centres: there is nothing to encode with.
  try {
    ProductQuantizer::train(random_rows(300, 32, 2), 0, 42);
    ADD_FAILURE() << "n_iter = 0 trained";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::value);
    EXPECT_NE(std::string(e.what()).find("n_iter=0"), std::string::npos) << e.what();
  }
  testing::internal::GetCapturedStdout();
}

// Training is reproducible under a seed whatever the thread count, and encoding returns, per
// subspace, a codeword at least as close as every other.
TEST(ProductQuantizerTest, TrainingIsReproducibleAndEncodingFindsNearestCodewords) {
  const size_t d = 96, dsub = 3;
  const DenseDatasetGeneric<float> rows = random_rows(700, d, 3);
  testing::internal::CaptureStdout();
  const ProductQuantizer a = ProductQuantizer::train(rows, 4, 5);
  ThreadPool one(1);
  std::optional<ProductQuantizer> b;
  {
    PoolScope scope(one);
    b.emplace(ProductQuantizer::train(rows, 4, 5));
  }
  testing::internal::GetCapturedStdout();
  for (size_t m = 0; m < M; ++m) {
    ASSERT_EQ(a.codebooks()[m].data(), b->codebooks()[m].data()) << "subspace " << m;
  }

  for (size_t i = 0; i < 100; ++i) {
    const std::span<const float> x = rows.get(i);
    const auto code = a.encode(x);
    ASSERT_EQ(code.size(), M);
    for (size_t m = 0; m < M; ++m) {
      auto dist = [&](size_t c) {
        double s = 0;
        for (size_t k = 0; k < dsub; ++k) {
          const double diff = double(a.codeword(m, c)[k]) - x[m * dsub + k];
          s += diff * diff;
        }
        return s;
      };
      const double chosen = dist(code[m]);
      for (size_t c = 0; c < PQ_N_CODEWORDS; ++c) {
        ASSERT_LE(chosen, dist(c) * (1 + 1e-6)) << "row " << i << " m=" << m << " c=" << c;
      }
    }
  }
}

// Every subspace is clustered with the same seed, whatever their number: subspaces holding the
// same sub-vectors get the same codebook.
TEST(ProductQuantizerTest, EverySubspaceTrainsWithTheSameSeed) {
  const size_t d = 64, n = 600;
  for (size_t n_subspaces : {size_t(16), M}) {
    const size_t dsub = d / n_subspaces;
    const DenseDatasetGeneric<float> pieces = random_rows(n, dsub, 4);
    std::vector<float> data(n * d);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < d; ++k) data[i * d + k] = pieces.get(i)[k % dsub];
    }
    testing::internal::CaptureStdout();
    const ProductQuantizer pq = ProductQuantizer::train(
        DenseDatasetGeneric<float>(data, n, DenseScalarEncoder{d}), 3, 9, n_subspaces);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(pq.n_subspaces(), n_subspaces);
    for (size_t m = 1; m < n_subspaces; ++m) {
      ASSERT_EQ(pq.codebooks()[m].data(), pq.codebooks()[0].data()) << "subspace " << m;
    }
  }
}

// Equal distances go to the lower codeword, wherever the two sit among the 256; a NaN distance
// never wins, but a NaN distance of codeword 0 keeps 0 (the scan starts there).
TEST(ProductQuantizerTest, EncodeTieAndNanRulesOnEveryPath) {
  const size_t dsub = 2;
  struct Case {
    size_t low, high;     // codewords at distance 2 from x = (1, 1); all others far away
    size_t nan_codeword;  // codeword made NaN (256 for none)
    size_t expected;
  };
  const Case cases[] = {
      {3, 7, 256, 3}, {40, 200, 256, 40}, {17, 33, 256, 17},  {0, 255, 256, 0}, {8, 9, 256, 8},
      {3, 7, 5, 3},   {3, 7, 0, 0},       {100, 150, 1, 100}, {3, 7, 200, 3},   {100, 150, 40, 100},
  };
  const size_t n_cases = std::size(cases);
  const auto codebooks = make_codebooks(dsub, [&](size_t m, size_t c, size_t) {
    const Case& t = cases[m % n_cases];
    if (c == t.nan_codeword) return std::numeric_limits<float>::quiet_NaN();
    if (c == t.low) return 0.0f;
    if (c == t.high) return 2.0f;
    return 100.0f + float(c);
  });
  const std::vector<float> table = packed(codebooks, dsub);
  const std::vector<float> x(M * dsub, 1.0f);
  for (const PqKernelTable* t : all_pq_tables()) {
    uint8_t code[M];
    t->encode(table.data(), M, dsub, x.data(), 1, code);
    for (size_t m = 0; m < M; ++m) {
      EXPECT_EQ(code[m], cases[m % n_cases].expected) << t->name << " m=" << m;
    }
  }

  // All distances infinite: nothing is strictly smaller than codeword 0's.
  const auto far = make_codebooks(dsub, [](size_t, size_t, size_t) { return 1e30f; });
  const std::vector<float> far_table = packed(far, dsub);
  for (const PqKernelTable* t : all_pq_tables()) {
    uint8_t code[M];
    t->encode(far_table.data(), M, dsub, x.data(), 1, code);
    for (size_t m = 0; m < M; ++m) EXPECT_EQ(code[m], 0) << t->name;
  }
}

// The fast encoders scan in another grouping; the chosen codes must still be the portable ones,
// also when coarse values make ties frequent, for every number of subspaces.
TEST(ProductQuantizerTest, FastEncodeMatchesPortable) {
  const PqKernelTable& portable = *detail::pq_kernels_for(Isa::portable);
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> coarse(-2, 2);
  const struct {
    size_t n_subspaces, dsub;
  } shapes[] = {{32, 1},  {32, 2}, {32, 3}, {32, 4}, {32, 5}, {32, 8}, {32, 16}, {32, 24},
                {32, 32}, {8, 16}, {16, 8}, {48, 8}, {64, 2}, {96, 4}, {128, 1}, {192, 2}};
  for (const auto [n_subspaces, dsub] : shapes) {
    for (bool ties : {false, true}) {
      auto value = [&] { return ties ? float(coarse(gen)) * 0.5f : normal(gen); };
      const auto codebooks =
          make_codebooks(dsub, [&](size_t, size_t, size_t) { return value(); }, n_subspaces);
      const std::vector<float> table = packed(codebooks, dsub);
      // Vectors one at a time through the portable kernel, then all 40 in one call through
      // every kernel.
      const size_t n = 40, d = n_subspaces * dsub;
      std::vector<float> x(n * d);
      for (float& v : x) v = value();
      std::vector<uint8_t> expected(n * n_subspaces);
      for (size_t i = 0; i < n; ++i) {
        portable.encode(table.data(), n_subspaces, dsub, x.data() + i * d, 1,
                        expected.data() + i * n_subspaces);
      }
      for (const PqKernelTable* t : all_pq_tables()) {
        std::vector<uint8_t> codes(n * n_subspaces + 1, 77);  // the byte past the end stays
        t->encode(table.data(), n_subspaces, dsub, x.data(), n, codes.data());
        for (size_t i = 0; i < n * n_subspaces; ++i) {
          ASSERT_EQ(codes[i], expected[i])
              << t->name << " M=" << n_subspaces << " dsub=" << dsub << " vector "
              << i / n_subspaces << " m=" << i % n_subspaces;
        }
        EXPECT_EQ(codes[n * n_subspaces], 77) << t->name;
      }
    }
  }
}

TEST(ProductQuantizerTest, DecodeCodewordAndShapeChecks) {
  const size_t dsub = 3;
  const auto value = [](size_t m, size_t c, size_t k) { return float(m * 1000 + c) + 0.25f * k; };
  const ProductQuantizer pq(make_codebooks(dsub, value), dsub);
  std::vector<uint8_t> code(M);
  for (size_t m = 0; m < M; ++m) code[m] = uint8_t(m * 7 + 3);
  const std::vector<float> decoded = pq.decode(code);
  ASSERT_EQ(decoded.size(), M * dsub);
  for (size_t m = 0; m < M; ++m) {
    for (size_t k = 0; k < dsub; ++k) EXPECT_EQ(decoded[m * dsub + k], value(m, code[m], k));
  }
  // Decoded vectors sit on codewords, so they encode back to the same code.
  const auto again = pq.encode(decoded);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), code.begin()));

  EXPECT_EQ(fault_of([&] { pq.codeword(0, 256); }), "Index out of bounds.");
  EXPECT_EQ(fault_of([&] { pq.codeword(32, 0); }), "Index out of bounds.");
  EXPECT_EQ(fault_of([&] { pq.encode(std::vector<float>(M * dsub + 1)); }),
            "Query vector length exceeds quantizer input dimension.");
  EXPECT_NE(fault_of([&] { pq.decode(std::vector<uint8_t>(31)); }), kNoFault);

  // The number of codebooks is the number of subspaces; each must be 256 x dsub.
  EXPECT_EQ(fault_of([&] { ProductQuantizer({}, dsub); }),
            "the product quantizer holds no codebooks");
  std::vector<Codebook> mixed = make_codebooks(dsub, value, 8);
  mixed[5] = make_codebooks(2, value, 1)[0];
  EXPECT_EQ(fault_of([&] { ProductQuantizer(std::move(mixed), dsub); }),
            "PQ codebook 5 is 256 x 2, expected 256 x 3");
}

}  // namespace
}  // namespace orvanel
