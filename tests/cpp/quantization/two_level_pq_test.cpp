/*
 * Tests the two-level quantizer: a token is stored as a coarse centroid id plus a
 * product-quantized residual, optionally normalised with an f16 norm, and documents are scored by
 * late interaction through a QueryScoringContext. The helpers build random quantizers with
 * f16-exact centroids and recompute the residual the encoder sees. With these, the tests check
 * encode_document bytes, decode_document rows and scores against reference loops. The scoring
 * tests replay the f32 operation order with std::fma and compare bit patterns, and they compare
 * every available kernel table with the portable one. Other tests pin the rules of the context:
 * prepare_query first, cache_centroids and prepare_partial before partial scoring, one scorer at a
 * time, and errors for bad ids, shapes, foreign or moved-from contexts.
 */
#include "quantization/two_level_pq.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quantization/pq_kernels.hpp"
#include "support/errors.hpp"
#include "testing/faults.hpp"

namespace orvanel {
namespace {

using detail::PqKernelTable;

// Serves as the starting best of a query token and as the score an empty document gives each
// token.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr size_t M = kDefaultPqSubspaces;

// Scores are compared by bit pattern, so any change in rounding or operation order fails, and 0
// and -0 count as different; memcpy reads the bits without aliasing the float.
uint32_t bits_of(float x) {
  uint32_t b;
  std::memcpy(&b, &x, 4);
  return b;
}

// Tables that pq_kernels_for returns as null are skipped, so only the instruction-set levels
// available here are exercised.
std::vector<const PqKernelTable*> all_pq_tables() {
  std::vector<const PqKernelTable*> out;
  for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
    if (const PqKernelTable* t = detail::pq_kernels_for(isa)) out.push_back(t);
  }
  return out;
}

// Random f16 values (as f16 and widened).
std::vector<f16> random_f16(size_t n, std::mt19937& gen, float scale = 1.0f) {
  // scale is the standard deviation; every value is then rounded to f16.
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<f16> out(n);
  for (f16& x : out) x = f32_to_f16(normal(gen));
  return out;
}

// A quantizer of n_subspaces codebooks with random codewords and f16-exact coarse centroids.
MultiVecTwoLevelProductQuantizer random_quantizer(size_t token_dim, size_t n_centroids,
                                                  bool normalize, uint32_t seed,
                                                  size_t n_subspaces = M) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const size_t dsub = token_dim / n_subspaces;
  std::vector<float> centroids;
  // Centroids are widened from f16, so converting a centroid back to f16 loses nothing; the
  // zero-residual test depends on that.
  for (f16 h : random_f16(n_centroids * token_dim, gen)) centroids.push_back(f16_to_f32(h));
  std::vector<Codebook> codebooks;
  for (size_t m = 0; m < n_subspaces; ++m) {
    std::vector<float> rows(PQ_N_CODEWORDS * dsub);
    for (float& x : rows) x = normal(gen) * (normalize ? 0.2f : 0.5f);
    codebooks.emplace_back(std::move(rows), PQ_N_CODEWORDS, DenseScalarEncoder{dsub});
  }
  // Arguments are token_dim, dsub, the centroid dataset, one codebook per subspace, and the
  // normalize flag.
  return MultiVecTwoLevelProductQuantizer(
      token_dim, dsub,
      DenseDatasetGeneric<float>(std::move(centroids), n_centroids, DenseScalarEncoder{token_dim}),
      std::move(codebooks), normalize);
}

// The residual the encoder quantizes, and its norm (1 without normalisation).
std::pair<std::vector<float>, float> expected_residual(const MultiVecTwoLevelProductQuantizer& qz,
                                                       const f16* x, uint64_t id) {
  // The residual is the widened token minus its centroid, element by element.
  std::vector<float> r(qz.token_dim);
  for (size_t k = 0; k < qz.token_dim; ++k)
    r[k] = f16_to_f32(x[k]) - qz.coarse_centroids.get(id)[k];
  if (!qz.normalize) return {r, 1.0f};
  float s = 0;
  // Sums squares in plain element order and scales by the reciprocal of the norm; the tests
  // compare codes and codewords exactly, so these steps must round as the encoder does.
  for (float v : r) s = s + v * v;
  // The floor keeps a zero residual finite: it is multiplied by 1e12 and stays zero instead of
  // becoming NaN.
  const float norm = std::fmax(std::sqrt(s), 1e-12f);
  for (float& v : r) v = v * (1.0f / norm);
  return {r, norm};
}

// A token takes 4 id bytes, M code bytes and, with normalize, 2 norm bytes: 36 and 38 for the
// default M = 32.
TEST(TwoLevelPqTest, TenTokenDocumentLayoutWithAndWithoutNorms) {
  const struct {
    size_t n_subspaces;
    bool normalize;
    size_t token_bytes;
  } cases[] = {{32, false, 36}, {32, true, 38}, {8, true, 14}, {16, false, 20}, {64, true, 70}};
  for (const auto& c : cases) {
    SCOPED_TRACE("M=" + std::to_string(c.n_subspaces) + (c.normalize ? " normalize" : " plain"));
    const auto qz = random_quantizer(64, 300, c.normalize, 1, c.n_subspaces);
    const ProductQuantizer pq(qz.codebooks, qz.dsub);
    std::mt19937 gen(2);
    const std::vector<f16> tokens = random_f16(10 * 64, gen);
    // The ids reach the last of the 300 centroids, and 258 and 299 need more than the low id byte.
    const std::vector<uint64_t> ids = {4, 0, 299, 3, 258, 4, 17, 1, 2, 100};
    const std::vector<uint8_t> bytes = qz.encode_document(tokens, ids);
    EXPECT_EQ(qz.n_subspaces(), c.n_subspaces);
    EXPECT_EQ(qz.output_dim(), c.token_bytes);
    ASSERT_EQ(bytes.size(), 10 * c.token_bytes);
    // Blocks are column-wise: all ids, then all codes, then all norms; with M = 32 the norms start
    // at 10 * 36 = 360.
    const size_t norms_at = 10 * (4 + c.n_subspaces);
    for (size_t j = 0; j < 10; ++j) {
      // Little-endian id; the top byte is widened first so the shift by 24 does not go through
      // signed int.
      const uint32_t id = bytes[4 * j] | bytes[4 * j + 1] << 8 | bytes[4 * j + 2] << 16 |
                          uint32_t(bytes[4 * j + 3]) << 24;
      EXPECT_EQ(id, ids[j]);
      const auto [r, norm] = expected_residual(qz, tokens.data() + 64 * j, ids[j]);
      const auto code = pq.encode(r);
      ASSERT_EQ(code.size(), c.n_subspaces);
      // Token j's codes start after the ten ids (40 bytes) at 40 + M * j.
      EXPECT_TRUE(std::equal(code.begin(), code.end(), bytes.begin() + 40 + c.n_subspaces * j))
          << j;
      if (c.normalize) {
        const uint16_t stored =
            uint16_t(bytes[norms_at + 2 * j] | bytes[norms_at + 2 * j + 1] << 8);
        // The norm is stored as little-endian f16 bits, compared after the same conversion.
        EXPECT_EQ(stored, f32_to_f16(norm).bits) << j;
      }
    }
  }
}

TEST(TwoLevelPqTest, ZeroResidualWithNormalizeDecodesToItsCentroidExactly) {
  const auto qz = random_quantizer(96, 5, true, 3);
  std::vector<f16> tokens;
  for (uint64_t id : {2, 4}) {
    // Each token is exactly a centroid, so its residual is zero.
    for (float v : qz.coarse_centroids.get(id)) tokens.push_back(f32_to_f16(v));
  }
  const std::vector<uint8_t> bytes = qz.encode_document(tokens, std::vector<uint64_t>{2, 4});
  // Two tokens of 4 + 32 + 2 = 38 bytes each.
  ASSERT_EQ(bytes.size(), 2 * 38u);
  // The norm block starts at 2 * (4 + 32) = 72, so bytes 72 to 75 are the two stored norms.
  EXPECT_EQ(bytes[72] | bytes[73] | bytes[74] | bytes[75], 0) << "1e-12 rounds to an f16 zero";
  // With a stored norm of zero the codewords contribute nothing, so each row must equal its
  // centroid exactly.
  const OwnedMultiVector<float> decoded = qz.decode_document(bytes);
  ASSERT_EQ(decoded.size(), 2u);
  for (size_t k = 0; k < 96; ++k) {
    EXPECT_EQ(decoded[0][k], qz.coarse_centroids.get(2)[k]);
    EXPECT_EQ(decoded[1][k], qz.coarse_centroids.get(4)[k]);
  }
}

// Hand-made groups: each token reads back as its centroid plus its codewords, the residual part
// scaled by the stored norm.
TEST(TwoLevelPqTest, DecodeReadsEachBlockAtItsOffset) {
  for (size_t n_subspaces : {size_t(8), M, size_t(64)}) {
    for (bool normalize : {false, true}) {
      SCOPED_TRACE("M=" + std::to_string(n_subspaces) + (normalize ? " normalize" : " plain"));
      const auto qz = random_quantizer(64, 6, normalize, 16, n_subspaces);
      const uint32_t ids[] = {5, 0, 3};
      // The third token's norm is zero, so its row reduces to the centroid under normalize.
      const float norms[] = {0.5f, 2.0f, 0.0f};
      const size_t n = 3, od = qz.output_dim();
      std::vector<uint8_t> group(n * od);
      // For n = 3, codes begin at byte 12 and norms at (4 + M) * 3.
      const size_t codes_at = 4 * n, norms_at = (4 + n_subspaces) * n;
      for (size_t j = 0; j < n; ++j) {
        for (size_t b = 0; b < 4; ++b) group[4 * j + b] = uint8_t(ids[j] >> (8 * b));
        for (size_t m = 0; m < n_subspaces; ++m) {
          // 37j + 5m + 1 wraps through uint8_t, giving codes that vary with both token and
          // subspace.
          group[codes_at + n_subspaces * j + m] = uint8_t(37 * j + 5 * m + 1);
        }
        if (normalize) {
          const uint16_t bits = f32_to_f16(norms[j]).bits;
          group[norms_at + 2 * j] = uint8_t(bits);
          group[norms_at + 2 * j + 1] = uint8_t(bits >> 8);
        }
      }
      const OwnedMultiVector<float> decoded = qz.decode_document(group);
      ASSERT_EQ(decoded.size(), n);
      for (size_t j = 0; j < n; ++j) {
        const std::span<const float> centroid = qz.coarse_centroids.get(ids[j]);
        for (size_t k = 0; k < 64; ++k) {
          const size_t m = k / qz.dsub;
          const float cw = qz.codebooks[m].get(uint8_t(37 * j + 5 * m + 1))[k % qz.dsub];
          const float sum = centroid[k] + cw;
          // Written as (sum - centroid) * norm rather than cw * norm, because the comparison is
          // exact and the residual part is expected to round this way.
          const float expected = normalize ? centroid[k] + (sum - centroid[k]) * norms[j] : sum;
          ASSERT_EQ(decoded[j][k], expected) << "token " << j << " element " << k;
        }
      }
    }
  }
}

// (dim, M): tables at M <= 32; above, decoding for sub-vectors of 1 and 2 values and tables for 4.
constexpr std::pair<size_t, size_t> kScoringShapes[] = {
    {128, 16}, {128, M}, {128, 64}, {128, 128}, {192, 48}};

// score_document is late interaction over decode_document's rows: for every query token the best
// inner product over the document's tokens, summed; for any number of subspaces.
TEST(TwoLevelPqTest, ScoreEqualsLateInteractionOverDecodedTokens) {
  for (const auto& [dim, n_subspaces] : kScoringShapes) {
    for (bool normalize : {false, true}) {
      const auto qz = random_quantizer(dim, 40, normalize, 4, n_subspaces);
      std::mt19937 gen(5);
      std::uniform_int_distribution<uint64_t> pick(0, 39);
      std::vector<std::vector<uint8_t>> docs;
      // Document lengths include zero, to reach the empty-document rule.
      for (size_t n : {0, 1, 5, 37, 100}) {
        const std::vector<f16> tokens = random_f16(n * dim, gen);
        std::vector<uint64_t> ids(n);
        for (uint64_t& id : ids) id = pick(gen);
        docs.push_back(qz.encode_document(tokens, ids));
      }
      // Query lengths around multiples of 8, including zero tokens.
      for (size_t q : {0, 1, 7, 8, 16, 31, 32, 64, 65}) {
        SCOPED_TRACE("dim=" + std::to_string(dim) + " M=" + std::to_string(n_subspaces) +
                     " normalize=" + std::to_string(normalize) + " q=" + std::to_string(q));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> query(q * dim);
        for (float& x : query) x = normal(gen);
        QueryScoringContext context = qz.prepare_query(MultiVector<float>(query, dim));
        EXPECT_EQ(context.q(), q);
        for (const auto& doc : docs) {
          const float score = qz.score_document(context, doc);
          const OwnedMultiVector<float> decoded = qz.decode_document(doc);
          if (decoded.size() == 0) {
            // A query of zero tokens sums nothing to 0; otherwise every query token keeps its
            // -infinity best.
            EXPECT_EQ(score, q == 0 ? 0.0f : -kInf);
            continue;
          }
          double expected = 0, magnitude = 0;
          for (size_t t = 0; t < q; ++t) {
            // The reference works in double; the quantizer scores in f32 in its own order, hence a
            // tolerance instead of exact equality.
            double best = -INFINITY, scale = 0;
            for (size_t j = 0; j < decoded.size(); ++j) {
              double dot = 0, abs_dot = 0;
              for (size_t k = 0; k < dim; ++k) {
                dot += double(query[t * dim + k]) * decoded[j][k];
                abs_dot += std::fabs(double(query[t * dim + k]) * decoded[j][k]);
              }
              best = std::max(best, dot);
              scale = std::max(scale, abs_dot);
            }
            expected += best;
            magnitude += scale;
          }
          // The tolerance scales with the summed largest absolute-product sum per query token, so
          // large terms cancelling do not make the check too tight.
          EXPECT_NEAR(score, expected, 1e-5 * magnitude + 1e-6) << "doc of " << decoded.size();
        }
      }
    }
  }
}

// score_document (and score_centroids, its centroid part) performs exactly the f32 operations its
// header documents, with tables (M <= 32, or M > 32 with sub-vectors of 2 or more values) and by
// decoding (M > 32 with sub-vectors of one value), on whatever instruction-set level this machine
// runs; documents longer than the 256-token runs included.
TEST(TwoLevelPqTest, ScoresFollowTheDocumentedOperationsBitForBit) {
  for (const auto& [dim, n_subspaces] : kScoringShapes) {
    for (bool normalize : {false, true}) {
      SCOPED_TRACE("dim=" + std::to_string(dim) + " M=" + std::to_string(n_subspaces) +
                   " normalize=" + std::to_string(normalize));
      const auto qz = random_quantizer(dim, 30, normalize, 21, n_subspaces);
      const size_t dsub = qz.dsub;
      // Of the shapes, only dim 128 with M = 128 has dsub = 1 above the default M, so it alone
      // scores by decoding.
      const bool tables = n_subspaces <= M || dsub >= 2;
      ASSERT_EQ(qz.scores_from_tables(), tables);
      std::mt19937 gen(22);
      std::uniform_int_distribution<uint64_t> pick(0, 29);
      std::vector<std::vector<uint8_t>> docs;
      // 300 tokens are more than one 256-token run.
      for (size_t n : {1, 9, 300}) {
        std::vector<uint64_t> ids(n);
        for (uint64_t& id : ids) id = pick(gen);
        docs.push_back(qz.encode_document(random_f16(n * dim, gen), ids));
      }
      for (size_t q : {1, 7, 8, 17, 32, 33, 64}) {
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> query(q * dim);
        for (float& x : query) x = normal(gen);
        QueryScoringContext context = qz.prepare_query(MultiVector<float>(query, dim));
        for (const auto& doc : docs) {
          const size_t n = doc.size() / qz.output_dim();
          // Codes follow the n four-byte ids.
          const uint8_t* codes = doc.data() + 4 * n;
          float expected = 0, expected_centroids = 0;
          for (size_t t = 0; t < q; ++t) {
            const float* x = query.data() + t * dim;
            float best = -kInf, best_centroid = -kInf;
            for (size_t j = 0; j < n; ++j) {
              const uint8_t* code = codes + j * n_subspaces;
              float p = 0;
              if (tables) {
                for (size_t m = 0; m < n_subspaces; ++m) {
                  float entry = 0;
                  for (size_t k = 0; k < dsub; ++k) {
                    // One fma chain per subspace from zero, then a plain f32 add into p, in
                    // subspace order.
                    entry = std::fma(qz.codebooks[m].get(code[m])[k], x[m * dsub + k], entry);
                  }
                  p = p + entry;
                }
              } else {
                for (size_t k = 0; k < dim; ++k) {
                  // Decoding path: a single fma chain over all dim elements, the codeword element
                  // read in place.
                  p = std::fma(qz.codebooks[k / dsub].get(code[k / dsub])[k % dsub], x[k], p);
                }
              }
              if (normalize) {
                const uint8_t* w = doc.data() + (4 + n_subspaces) * n + 2 * j;
                // The stored norm scales only the residual product, before the centroid product is
                // added.
                p = p * f16_to_f32(f16{uint16_t(w[0] | w[1] << 8)});
              }
              const uint32_t id = doc[4 * j] | doc[4 * j + 1] << 8 | doc[4 * j + 2] << 16 |
                                  uint32_t(doc[4 * j + 3]) << 24;
              float centroid = 0;
              for (size_t k = 0; k < dim; ++k) {
                // The centroid product is its own fma chain from zero over all elements.
                centroid = std::fma(qz.coarse_centroids.get(id)[k], x[k], centroid);
              }
              const float v = p + centroid;
              // A new value replaces the best only when strictly larger, so a NaN never wins and
              // ties keep the earlier token.
              best = v > best ? v : best;
              best_centroid = centroid > best_centroid ? centroid : best_centroid;
            }
            // Query tokens' bests are added in order with plain f32 adds.
            expected = expected + best;
            expected_centroids = expected_centroids + best_centroid;
          }
          // The centroid score first, so that full scoring reads the products it cached.
          ASSERT_EQ(bits_of(qz.score_centroids(context, doc)), bits_of(expected_centroids))
              << "q=" << q << " doc of " << n;
          // Same context, so this reads back the centroid products that score_centroids left
          // cached.
          ASSERT_EQ(bits_of(qz.score_document(context, doc)), bits_of(expected))
              << "q=" << q << " doc of " << n;
        }
      }
    }
  }
}

// With floors, score_centroids reads only the centroids the context holds: those given to
// cache_centroids count with their exact products, every other token is skipped, and each query
// token's best starts from its floor. Full scoring afterwards is unchanged.
TEST(TwoLevelPqTest, CentroidScoresFromCachedCentroidsAndFloors) {
  const size_t dim = 32, q = 5;
  const auto qz = random_quantizer(dim, 20, false, 8);
  std::mt19937 gen(9);
  std::uniform_int_distribution<uint64_t> pick(0, 19);
  std::vector<uint64_t> ids(40);
  for (uint64_t& id : ids) id = pick(gen);
  const std::vector<uint8_t> doc = qz.encode_document(random_f16(ids.size() * dim, gen), ids);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> query(q * dim);
  for (float& x : query) x = normal(gen);
  // The cached list repeats 3 and ends at 19, the last valid id of 20; tokens of any other
  // centroid are skipped.
  const std::vector<uint32_t> cached = {3, 0, 7, 3, 11, 19};
  // One floor per query token: -100 is likely beaten by a cached centroid, while 100 likely
  // survives as that token's best.
  const std::vector<float> floors = {-100.0f, 0.5f, 1.0f, -0.25f, 100.0f};

  QueryScoringContext fresh = qz.prepare_query(MultiVector<float>(query, dim));
  // Scored on a separate context, so caching and floors on the other context can be shown not to
  // change full scoring.
  const float full = qz.score_document(fresh, doc);
  QueryScoringContext context = qz.prepare_query(MultiVector<float>(query, dim));
  qz.cache_centroids(context, cached);
  float expected = 0;
  for (size_t t = 0; t < q; ++t) {
    // The floor replaces -infinity as each query token's starting best.
    float best = floors[t];
    for (uint64_t id : ids) {
      if (std::find(cached.begin(), cached.end(), uint32_t(id)) == cached.end()) continue;
      float dot = 0;
      for (size_t k = 0; k < dim; ++k) {
        dot = std::fma(qz.coarse_centroids.get(id)[k], query[t * dim + k], dot);
      }
      best = dot > best ? dot : best;
    }
    expected = expected + best;
  }
  EXPECT_EQ(bits_of(qz.score_centroids(context, doc, floors)), bits_of(expected));
  EXPECT_EQ(bits_of(qz.score_document(context, doc)), bits_of(full));
  // Id 20 is one past the last of the 20 centroids.
  EXPECT_EQ(fault_of([&] { qz.cache_centroids(context, std::vector<uint32_t>{20}); }),
            "Index out of bounds.");
}

// score_partial reads the subspaces prepare_partial chose (a quarter, where the query's energy
// times the codewords' energy is largest) and performs the documented f32 operations on the
// cached centroids' tokens, from floors; by tables and by decoding quantizers alike (dim 64 M 64
// decodes), across 256-token runs; full scoring afterwards is unchanged.
TEST(TwoLevelPqTest, PartialScoresReadTheChosenSubspacesBitForBit) {
  // dim 64 with M = 64 gives dsub = 1, which scores by decoding.
  for (const auto& [dim, n_subspaces] : {std::pair<size_t, size_t>{32, 8}, {64, 16}, {64, 64}}) {
    for (bool normalize : {false, true}) {
      SCOPED_TRACE("dim=" + std::to_string(dim) + " M=" + std::to_string(n_subspaces) +
                   " normalize=" + std::to_string(normalize));
      const auto qz = random_quantizer(dim, 20, normalize, 31, n_subspaces);
      const size_t dsub = qz.dsub, q = 5;
      std::mt19937 gen(32);
      std::uniform_int_distribution<uint64_t> pick(0, 19);
      std::vector<uint64_t> ids(300);
      for (uint64_t& id : ids) id = pick(gen);
      const std::vector<uint8_t> doc = qz.encode_document(random_f16(ids.size() * dim, gen), ids);
      const uint8_t* codes = doc.data() + 4 * ids.size();
      std::normal_distribution<float> normal(0.0f, 1.0f);
      std::vector<float> query(q * dim);
      for (float& x : query) x = normal(gen);
      const std::vector<uint32_t> cached = {3, 0, 7, 11, 19};
      const std::vector<float> floors = {-100.0f, 0.5f, 1.0f, -0.25f, 100.0f};

      QueryScoringContext fresh = qz.prepare_query(MultiVector<float>(query, dim));
      const float full = qz.score_document(fresh, doc);
      QueryScoringContext context = qz.prepare_query(MultiVector<float>(query, dim));
      qz.cache_centroids(context, cached);
      // Partial scoring refuses a context on which prepare_partial has not run.
      EXPECT_EQ(fault_of([&] { qz.score_partial(context, doc, floors); }),
                "score_partial needs prepare_partial first");
      qz.prepare_partial(context);
      const std::span<const uint32_t> chosen = context.partial_subspaces();
      // A quarter of the subspaces: 2 of 8, 4 of 16, 16 of 64.
      ASSERT_EQ(chosen.size(), n_subspaces / 4);
      std::vector<std::pair<float, uint32_t>> weights;
      for (uint32_t m = 0; m < n_subspaces; ++m) {
        float query_energy = 0, codeword_energy = 0;
        for (size_t k = m * dsub; k < (m + 1) * dsub; ++k) {
          for (size_t t = 0; t < q; ++t) query_energy += query[t * dim + k] * query[t * dim + k];
        }
        for (float v : qz.codebooks[m].data()) codeword_energy += v * v;
        // Query energy sums the squares of all q tokens' elements in subspace m; codeword energy
        // sums the squares of all 256 x dsub codebook values. The weight is negated so an
        // ascending sort puts the largest product first, and equal weights fall back to the lower
        // subspace index.
        weights.push_back({-query_energy * codeword_energy, m});
      }
      std::sort(weights.begin(), weights.end());
      std::vector<uint32_t> expected_chosen;
      for (size_t i = 0; i < chosen.size(); ++i) expected_chosen.push_back(weights[i].second);
      // partial_subspaces reports the chosen subspaces in ascending order.
      std::sort(expected_chosen.begin(), expected_chosen.end());
      ASSERT_EQ(std::vector<uint32_t>(chosen.begin(), chosen.end()), expected_chosen);

      float expected = 0;
      for (size_t t = 0; t < q; ++t) {
        const float* x = query.data() + t * dim;
        float best = floors[t];
        for (size_t j = 0; j < ids.size(); ++j) {
          if (std::find(cached.begin(), cached.end(), uint32_t(ids[j])) == cached.end()) continue;
          float p = 0;
          // Only the chosen subspaces enter, in ascending order, each through its own fma chain.
          for (uint32_t m : chosen) {
            float entry = 0;
            for (size_t k = 0; k < dsub; ++k) {
              entry = std::fma(qz.codebooks[m].get(codes[j * n_subspaces + m])[k], x[m * dsub + k],
                               entry);
            }
            p = p + entry;
          }
          if (normalize) {
            const uint8_t* w = doc.data() + (4 + n_subspaces) * ids.size() + 2 * j;
            p = p * f16_to_f32(f16{uint16_t(w[0] | w[1] << 8)});
          }
          float centroid = 0;
          for (size_t k = 0; k < dim; ++k) {
            centroid = std::fma(qz.coarse_centroids.get(ids[j])[k], x[k], centroid);
          }
          const float v = p + centroid;
          best = v > best ? v : best;
        }
        expected = expected + best;
      }
      EXPECT_EQ(bits_of(qz.score_partial(context, doc, floors)), bits_of(expected));
      EXPECT_EQ(bits_of(qz.score_document(context, doc)), bits_of(full));
      // A context the pool hands out again starts without chosen subspaces.
      const QueryScoringContext next = [&] {
        // The context is moved into a local that is destroyed before prepare_query runs, so the
        // next context may reuse its buffers and must still start with no chosen subspaces.
        QueryScoringContext moved = std::move(context);
        return qz.prepare_query(MultiVector<float>(query, dim));
      }();
      EXPECT_TRUE(next.partial_subspaces().empty());
    }
  }
}

// Cached centroid scores must not leak between documents or queries: scoring through a
// long-lived context, whose buffers last served another query of the same length, gives the bits
// of a fresh context, also across growth of the cache.
TEST(TwoLevelPqTest, ReusedContextScoresLikeAFreshOne) {
  const size_t dim = 64;
  // 3000 centroids and documents up to 1500 tokens make the centroid cache grow between documents.
  const auto qz = random_quantizer(dim, 3000, true, 6);
  std::mt19937 gen(7);
  std::uniform_int_distribution<uint64_t> pick(0, 2999);
  std::vector<std::vector<uint8_t>> docs;
  // Lengths go from small to large and back, and the first and last documents have the same
  // length, so stale entries from a longer document would show.
  for (size_t n : {30, 1500, 3, 700, 30}) {
    std::vector<uint64_t> ids(n);
    for (uint64_t& id : ids) id = pick(gen);
    docs.push_back(qz.encode_document(random_f16(n * dim, gen), ids));
  }
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> query(13 * dim);
  for (float& x : query) x = normal(gen);
  const MultiVector<float> q(query, dim);
  {
    std::vector<float> other(query.size());
    for (float& x : other) x = normal(gen);
    // A context for another query of the same length (13 tokens), scored over every document and
    // then destroyed, so later contexts may take over its buffers.
    QueryScoringContext previous = qz.prepare_query(MultiVector<float>(other, dim));
    for (const auto& doc : docs) qz.score_document(previous, doc);
  }
  QueryScoringContext shared = qz.prepare_query(q);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < docs.size(); ++i) {
      // A new context per document gives the reference bits.
      QueryScoringContext fresh = qz.prepare_query(q);
      EXPECT_EQ(bits_of(qz.score_document(shared, docs[i])),
                bits_of(qz.score_document(fresh, docs[i])))
          << "round " << round << " doc " << i;
    }
  }
}

TEST(TwoLevelPqTest, LookupTableHoldsQuerySubvectorCodewordProducts) {
  const size_t dim = 96, q = 5;
  // dsub is 3, 8, 2 and 1 for M of 32, 12, 48 and 96; only M = 96 scores without a table.
  for (size_t n_subspaces : {M, size_t(12), size_t(48), size_t(96)}) {
    SCOPED_TRACE("M=" + std::to_string(n_subspaces));
    const size_t dsub = dim / n_subspaces;
    const auto qz = random_quantizer(dim, 2, false, 8, n_subspaces);
    std::mt19937 gen(9);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> query(q * dim);
    for (float& x : query) x = normal(gen);
    const QueryScoringContext context = qz.prepare_query(MultiVector<float>(query, dim));
    // Above the default M, sub-vectors of one value are scored by decoding, without a table.
    EXPECT_EQ(qz.scores_from_tables(), dsub >= 2);
    if (!qz.scores_from_tables()) {
      EXPECT_TRUE(context.lookup_table().empty());
      continue;
    }
    const size_t ld = context.lookup_stride();
    // With q = 5 the stride is 8, leaving lanes 5 to 7 of every row as padding.
    ASSERT_EQ(ld, 8u);
    ASSERT_EQ(context.lookup_table().size(), n_subspaces * PQ_N_CODEWORDS * ld);
    ASSERT_EQ(context.query_transposed().size(), dim * q);
    // The transposed query holds element k of token t at k * q + t: element 7 of token 2 is at 7 *
    // 5 + 2 = 37.
    EXPECT_EQ(context.query_transposed()[7 * q + 2], query[2 * dim + 7]);
    for (size_t m : {size_t(0), size_t(5), n_subspaces - 1}) {
      for (size_t c : {0, 200, 255}) {
        for (size_t t = 0; t < q; ++t) {
          float expected = 0;
          for (size_t k = 0; k < dsub; ++k) {
            expected = std::fma(qz.codebooks[m].get(c)[k], query[t * dim + m * dsub + k], expected);
          }
          // Row (m, c) starts at (m * 256 + c) * ld; lane t holds the fma chain of codeword c with
          // token t's sub-vector.
          EXPECT_EQ(context.lookup_table()[(m * PQ_N_CODEWORDS + c) * ld + t], expected);
        }
        for (size_t t = q; t < ld; ++t) {
          // Padding lanes must be +0 exactly, checked by bits.
          EXPECT_EQ(bits_of(context.lookup_table()[(m * PQ_N_CODEWORDS + c) * ld + t]), 0u);
        }
      }
    }
  }
}

// The fast scoring kernels give the portable bits for every number of subspaces and every
// query-token count: the unrolled counts (1, 2, 4 and 8 registers of 8 or 16 lanes) and the
// generic path with its tails, table rows as long as q or longer, and table sums over one or
// several blocks of subspaces.
TEST(TwoLevelPqTest, FastScoringKernelsMatchPortable) {
  const PqKernelTable& portable = *detail::pq_kernels_for(Isa::portable);
  std::mt19937 gen(10);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  const size_t query_lengths[] = {1,  2,  7,  8,  9,  15, 16, 17,  24,  31,
                                  32, 33, 48, 63, 64, 65, 80, 100, 128, 130};
  const size_t subspace_counts[] = {1, 8, 12, 16, 32, 48, 64, 96, 128, 192};
  // One pool of random table values, a prefix of which serves as the table of each case.
  std::vector<float> values(192 * PQ_N_CODEWORDS * 136 + 1000);
  for (float& x : values) x = normal(gen);
  for (size_t n_subspaces : subspace_counts) {
    for (size_t q : query_lengths) {
      // The start offset varies with the case and stays under 1000, so tables begin at differing
      // alignments.
      const float* lut = values.data() + (n_subspaces * 7 + q) % 1000;
      // Odd q gets a longer even stride: q = 7 gives ld = 12, so rows are longer than q.
      const size_t ld = q % 2 == 0 ? q : q + 5;
      const size_t n = 23;
      std::vector<uint8_t> codes(n * n_subspaces);
      for (uint8_t& c : codes) c = uint8_t(byte(gen));
      std::vector<float> norms(n), centroid(n * q), start(q);
      for (float& x : norms) x = std::fabs(normal(gen));
      for (float& x : centroid) x = normal(gen);
      // Every third query token starts at -infinity; the others start from values scaled by 4,
      // which some candidates will not beat.
      for (size_t t = 0; t < q; ++t) start[t] = t % 3 == 0 ? -kInf : normal(gen) * 4.0f;
      std::vector<const float*> rows(n);
      for (size_t j = 0; j < n; ++j) rows[j] = centroid.data() + j * q;

      // Runs without weights and with non-negative per-token weights.
      for (const float* weights :
           {static_cast<const float*>(nullptr), static_cast<const float*>(norms.data())}) {
        std::vector<float> expected = start;
        portable.max_sim(lut, n_subspaces, ld, q, codes.data(), weights, rows.data(), n,
                         expected.data());
        for (const PqKernelTable* t : all_pq_tables()) {
          std::vector<float> got = start;
          // A sentinel one past the q outputs detects writes beyond them.
          got.push_back(12345.0f);  // must stay untouched
          t->max_sim(lut, n_subspaces, ld, q, codes.data(), weights, rows.data(), n, got.data());
          for (size_t i = 0; i < q; ++i) {
            ASSERT_EQ(bits_of(got[i]), bits_of(expected[i]))
                << t->name << " M=" << n_subspaces << " q=" << q << " t=" << i;
          }
          EXPECT_EQ(got[q], 12345.0f) << t->name << " M=" << n_subspaces << " q=" << q;
        }
      }
    }
    // table_sums over strides from 8 to 136 lanes.
    for (size_t ld : {8, 16, 24, 32, 40, 64, 136}) {
      const float* lut = values.data() + (n_subspaces * 3 + ld) % 1000;
      const size_t n = 23;
      std::vector<uint8_t> codes(n * n_subspaces);
      for (uint8_t& c : codes) c = uint8_t(byte(gen));
      std::vector<float> expected(n * ld);
      portable.table_sums(lut, n_subspaces, ld, codes.data(), n, expected.data());
      for (const PqKernelTable* t : all_pq_tables()) {
        std::vector<float> got(n * ld + 1, 12345.0f);  // the last must stay untouched
        t->table_sums(lut, n_subspaces, ld, codes.data(), n, got.data());
        for (size_t i = 0; i < n * ld; ++i) {
          ASSERT_EQ(bits_of(got[i]), bits_of(expected[i]))
              << t->name << " M=" << n_subspaces << " ld=" << ld << " at " << i;
        }
        EXPECT_EQ(got[n * ld], 12345.0f) << t->name << " M=" << n_subspaces << " ld=" << ld;
      }
    }
  }

  // The centroid-score / lookup-table product, for row counts around the row blocking.
  for (size_t q : query_lengths) {
    for (size_t rows_n : {1, 3, 4, 5, 6, 8, 9, 10, 15}) {
      for (size_t k : {1, 3, 4, 33}) {
        // Each row of a is k + 2 long but only k values are used, leaving gaps.
        std::vector<float> a(rows_n * (k + 2)), b(k * q);
        for (float& x : a) x = normal(gen);
        for (float& x : b) x = normal(gen);
        std::vector<const float*> a_rows(rows_n);  // rows out of order, with gaps between
        // Row pointers in reverse order, so kernels must follow the pointers rather than assume
        // contiguous rows.
        for (size_t i = 0; i < rows_n; ++i) a_rows[i] = a.data() + (rows_n - 1 - i) * (k + 2);
        // Output rows are q + 3 wide; the 3 extra values stay -7 in both vectors, so the full
        // comparison also checks that kernels do not write there.
        const size_t ldo = q + 3;
        std::vector<float> expected(rows_n * ldo, -7.0f);
        portable.rows_times_matrix(a_rows.data(), rows_n, k, b.data(), q, expected.data(), ldo);
        for (const PqKernelTable* t : all_pq_tables()) {
          std::vector<float> got(rows_n * ldo, -7.0f);
          t->rows_times_matrix(a_rows.data(), rows_n, k, b.data(), q, got.data(), ldo);
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(bits_of(got[i]), bits_of(expected[i]))
                << t->name << " q=" << q << " n=" << rows_n << " k=" << k << " at " << i;
          }
        }
      }
    }
  }
}

TEST(TwoLevelPqTest, TrainFromCoarseLogsAndTrainsOnNormalisedResiduals) {
  const size_t dim = 64, n = 256;
  std::mt19937 gen(11);
  const std::vector<f16> vectors = random_f16(n * dim, gen);
  // Centroids are small (standard deviation 0.1) next to the tokens.
  const std::vector<f16> centroids = random_f16(3 * dim, gen, 0.1f);
  std::vector<uint64_t> ids(n);
  // Ids cycle through 0, 1, 2, so every centroid is used.
  for (size_t i = 0; i < n; ++i) ids[i] = i % 3;

  const struct {
    std::optional<size_t> n_subspaces;  // none: the default
    size_t dsub;
    std::string log;
  } cases[] = {
      {std::nullopt, 2,
       "train_from_coarse: 256 tokens × dim=64, 3 coarse centroids, M=32, dsub=2, "
       "sample=256, normalize=true\n"
       "  Step 1: computing 256 training residuals...\n"
       "  Step 2: training PQ (32 subspaces × 256 centroids, 10 iters)...\n"
       "Running K-Means for 32 subspaces\n"
       "K-Means finished\n"
       "  train_from_coarse complete.\n"},
      {16, 4,
       "train_from_coarse: 256 tokens × dim=64, 3 coarse centroids, M=16, dsub=4, "
       "sample=256, normalize=true\n"
       "  Step 1: computing 256 training residuals...\n"
       "  Step 2: training PQ (16 subspaces × 256 centroids, 10 iters)...\n"
       "Running K-Means for 16 subspaces\n"
       "K-Means finished\n"
       "  train_from_coarse complete.\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // Without a requested M the shorter overload is called and M = 32 is used, per the expected
    // log.
    const auto qz =
        c.n_subspaces
            ? MultiVecTwoLevelProductQuantizer::train_from_coarse(
                  MultiVector<f16>(vectors, dim), centroids, 3, ids, 10, true, 42, *c.n_subspaces)
            : MultiVecTwoLevelProductQuantizer::train_from_coarse(MultiVector<f16>(vectors, dim),
                                                                  centroids, 3, ids, 10, true, 42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
    EXPECT_EQ(qz.token_dim, dim);
    EXPECT_EQ(qz.dsub, c.dsub);
    EXPECT_EQ(qz.n_subspaces(), dim / c.dsub);
    EXPECT_TRUE(qz.normalize);
    ASSERT_EQ(qz.coarse_centroids.n_vecs(), 3u);
    // Training keeps the given centroids, widened exactly from f16.
    EXPECT_EQ(qz.coarse_centroids.get(1)[5], f16_to_f32(centroids[dim + 5]));
    // With exactly 256 training tokens the codewords are the residuals themselves.
    for (size_t i = 0; i < n; ++i) {
      // With exactly 256 training residuals per subspace, codeword i of each subspace is the
      // normalised residual of token i, compared exactly.
      const auto [r, norm] = expected_residual(qz, vectors.data() + i * dim, ids[i]);
      for (size_t k = 0; k < dim; ++k) {
        ASSERT_EQ(qz.codebooks[k / c.dsub].get(i)[k % c.dsub], r[k]) << i;
      }
    }
  }
}

TEST(TwoLevelPqTest, FailureMessages) {
  const auto qz = random_quantizer(64, 4, true, 13);
  // Same seed and so equal contents, yet a distinct object: a context from it is still rejected by
  // qz.
  const auto other = random_quantizer(64, 4, true, 13);
  std::mt19937 gen(14);
  const std::vector<f16> tokens = random_f16(2 * 64, gen);
  const std::vector<uint8_t> doc = qz.encode_document(tokens, std::vector<uint64_t>{1, 3});
  std::vector<uint8_t> bad_id = doc;
  // Token 1's id was 3, so its upper bytes are already zero.
  bad_id[4] = 4;  // token 1 names centroid 4 of 4
  const std::vector<float> query(2 * 64, 0.5f);
  const std::vector<float> narrow_query(2 * 32, 0.5f);
  // c64 and c100 hold two centroids of width 64 and 100; t100 and t64 hold 300 tokens each.
  const std::vector<f16> c64(2 * 64), c100(2 * 100), t100(300 * 100);
  const std::vector<f16> t64(300 * 64);
  // ids_out names centroid 2, one past the two centroids given.
  const std::vector<uint64_t> ids300(300, 0), ids299(299, 0), ids_out(300, 2);

  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  };
  const Case cases[] = {
      {"token_dim not a multiple of 32",
       [&] {
         MultiVecTwoLevelProductQuantizer::train_from_coarse(MultiVector<f16>(t100, 100), c100, 2,
                                                             ids300, 10, true, 42);
       },
       "token_dim (100) must be divisible by M (32)"},
      {"token_dim not a multiple of the requested M",
       [&] {
         MultiVecTwoLevelProductQuantizer::train_from_coarse(MultiVector<f16>(t64, 64), c64, 2,
                                                             ids300, 10, true, 42, 24);
       },
       "token_dim (64) must be divisible by M (24)"},
      {"assignment count",
       [&] {
         MultiVecTwoLevelProductQuantizer::train_from_coarse(MultiVector<f16>(t64, 64), c64, 2,
                                                             ids299, 10, true, 42);
       },
       "assignments.len=299 must equal n_tokens=300"},
      {"training assignment out of range",
       [&] {
         MultiVecTwoLevelProductQuantizer::train_from_coarse(MultiVector<f16>(t64, 64), c64, 2,
                                                             ids_out, 10, true, 42);
       },
       "Index out of bounds."},
      {"query width", [&] { qz.prepare_query(MultiVector<float>(narrow_query, 32)); },
       "Query dim (32) must match token_dim (64)"},
      {"group not a multiple of 38", [&] { qz.decode_document(std::vector<uint8_t>(381)); },
       "values.len() (381) must be a multiple of dim (38)"},
      {"decode centroid id", [&] { qz.decode_document(bad_id); }, "Index out of bounds."},
      {"score centroid id",
       [&] {
         auto ctx = qz.prepare_query(MultiVector<float>(query, 64));
         qz.score_document(ctx, bad_id);
       },
       "Index out of bounds."},
      {"encode centroid id",
       [&] { qz.encode_document(tokens, std::vector<uint64_t>{0, (uint64_t(1) << 32) + 1}); },
       "Index out of bounds."},
      {"encode assignment count", [&] { qz.encode_document(tokens, std::vector<uint64_t>{0}); },
       "assignments.len=1 must equal n_tokens=2"},
      {"encode ragged vectors",
       [&] { qz.encode_document(std::vector<f16>(65), std::vector<uint64_t>{0}); },
       "values.len() (65) must be a multiple of dim (64)"},
      {"context of another quantizer",
       [&] {
         auto ctx = other.prepare_query(MultiVector<float>(query, 64));
         qz.score_document(ctx, doc);
       },
       "QueryScoringContext was prepared by another quantizer"},
      {"moved-from context",
       [&] {
         auto ctx = qz.prepare_query(MultiVector<float>(query, 64));
         auto taken = std::move(ctx);
         // Scoring through the moved-from original, not through taken.
         qz.score_document(ctx, doc);
       },
       "QueryScoringContext was moved from"},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) EXPECT_EQ(fault_of(c.run), c.message) << c.what;
  testing::internal::GetCapturedStdout();

  // A centroid table of the wrong length is rejected by the dataset's own check.
  EXPECT_EQ(fault_of([&] {
              // c64 holds two centroids but three are declared; rfind at position 0 checks that
              // the message starts with the dataset's text.
              MultiVecTwoLevelProductQuantizer::train_from_coarse(MultiVector<f16>(t64, 64), c64, 3,
                                                                  ids300, 10, true, 42);
            }).rfind("Data length must equal n_vecs * encoder.output_dim()", 0),
            0u);
}

// A context serves one scorer at a time: a second concurrent scorer fails at once, and the context
// is free again after every call, including one that failed.
TEST(TwoLevelPqTest, ContextServesOneScorerAtATime) {
  const size_t dim = 64;
  const auto qz = random_quantizer(dim, 50, false, 17);
  std::mt19937 gen(18);
  std::uniform_int_distribution<uint64_t> pick(0, 49);
  // 4000 tokens make each score long enough for two threads to overlap.
  const size_t n = 4000;
  std::vector<uint64_t> ids(n);
  for (uint64_t& id : ids) id = pick(gen);
  const std::vector<uint8_t> doc = qz.encode_document(random_f16(n * dim, gen), ids);
  std::vector<uint8_t> bad_id = doc;
  // The low id byte of token 0 set to 50, one past the 50 centroids.
  bad_id[0] = 50;
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> query(64 * dim);
  for (float& x : query) x = normal(gen);
  QueryScoringContext context = qz.prepare_query(MultiVector<float>(query, dim));
  const float alone = qz.score_document(context, doc);
  EXPECT_EQ(fault_of([&] { qz.score_document(context, bad_id); }), "Index out of bounds.");
  // The failed call above must have released the context, and its cached state must not change the
  // result.
  EXPECT_EQ(bits_of(qz.score_document(context, doc)), bits_of(alone));

  // Two threads share the context until one is turned away (a few milliseconds at most on an
  // idle machine). The verdict needs the two to overlap once, which a loaded machine may delay
  // by giving both threads one core: the limit, which only ends a run that never overlaps, is
  // generous for that.
  std::atomic<bool> turned_away{false};
  std::atomic<int> wrong{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto scorer = [&] {
    while (!turned_away && std::chrono::steady_clock::now() < deadline) {
      try {
        // A call that runs while the other thread holds the context must not happen; any result
        // other than the lone score counts as wrong.
        if (bits_of(qz.score_document(context, doc)) != bits_of(alone)) ++wrong;
      } catch (const InternalFault& e) {
        // Any other fault message also counts as wrong; either way both loops stop.
        if (std::string(e.what()) != "QueryScoringContext is already in use by another scorer") {
          ++wrong;
        }
        turned_away = true;
      }
    }
  };
  std::thread other(scorer);
  // The main thread runs the same loop, competing with the other thread for the context.
  scorer();
  other.join();
  EXPECT_TRUE(turned_away);
  EXPECT_EQ(wrong, 0);
  // After the concurrent failure the context is free and scores as before.
  EXPECT_EQ(bits_of(qz.score_document(context, doc)), bits_of(alone));
}

// A corrupt index may hold inconsistent fields: they load, and the first use reports them. The
// number of codebooks is M, so it must agree with token_dim / dsub.
TEST(TwoLevelPqTest, InconsistentFieldsFailOnUse) {
  auto good = random_quantizer(64, 2, false, 15);
  std::vector<Codebook> short_set = good.codebooks;
  // 31 codebooks of dsub 2 make 62, not 64.
  short_set.pop_back();
  std::vector<Codebook> wide = good.codebooks;
  // Codebook 3 replaced by one of dsub 4, taken from a 128-dim quantizer (128 / 32).
  wide[3] = random_quantizer(128, 2, false, 15).codebooks[0];
  const std::vector<float> query(64);
  const struct {
    uint64_t token_dim, dsub;
    std::vector<Codebook> codebooks;
    std::string message;
  } cases[] = {
      {64, 2, short_set,
       "the product quantizer holds 31 codebooks of dsub 2, which do not make "
       "token_dim (64)"},
      {64, 4, good.codebooks,
       "the product quantizer holds 32 codebooks of dsub 4, which do not "
       "make token_dim (64)"},
      {64, 2, {}, "the product quantizer holds no codebooks"},
      {64, 2, wide, "PQ codebook 3 is 256 x 4, expected 256 x 2"},
  };
  for (const auto& c : cases) {
    // The constructor accepts the inconsistent fields; the check fires on the first prepare_query
    // or decode_document.
    const MultiVecTwoLevelProductQuantizer bad(c.token_dim, c.dsub, good.coarse_centroids,
                                               c.codebooks, false);
    EXPECT_EQ(fault_of([&] { bad.prepare_query(MultiVector<float>(query, 64)); }), c.message);
    // Even an empty group fails, so the field check comes before any token is read.
    EXPECT_EQ(fault_of([&] { bad.decode_document({}); }), c.message);
  }
}

}  // namespace
}  // namespace orvanel
