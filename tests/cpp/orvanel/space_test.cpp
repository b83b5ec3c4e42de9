/*
 * Checks space accounting and reconstruction of a built index. One test feeds fixed byte counts
 * into space_report and compares its exact text. The other builds a small index from 40 random
 * documents of 10 tokens each, then checks the byte counts from space_usage and that
 * document_embeddings rebuilds each token from its centroid, codewords and the dataset mean.
 */
#include "orvanel/space.hpp"

#include <gtest/gtest.h>

#include <random>

#include "orvanel/build.hpp"
#include "orvanel/reconstruction.hpp"
#include "testing/capture_fd.hpp"

namespace orvanel {
namespace {

// 2^29 bytes print as 0.50 GB and 2^30 as 1.00 GB, so the report divides by 2^30; each share is
// taken of the 2^31 total.
TEST(SpaceTest, ReportLayout) {
  SpaceUsage usage;
  usage.centroids_hnsw = 536870912;
  usage.inverted_lists = 1073741824;
  usage.offsets = 0;
  usage.residuals = 536870912;
  // The separator line is two spaces followed by 38 copies of a three-byte sequence.
  const std::string rule = "  " + [] {
    std::string s;
    for (int i = 0; i < 38; ++i) s += "\xe2\x94\x80";
    return s;
  }();
  EXPECT_EQ(space_report(usage),
            "Index space usage:\n"
            "  centroids_hnsw         0.50 GB  ( 25.0%)\n"
            "  inverted_lists         1.00 GB  ( 50.0%)\n"
            "  offsets                0.00 GB  (  0.0%)\n"
            "  residuals              0.50 GB  ( 25.0%)\n" +
                rule + "\n  total                  2.00 GB\n");
}

TEST(SpaceTest, SizesAndReconstructionOfABuiltIndex) {
  std::mt19937 gen(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const uint64_t dim = 32;
  std::vector<f16> values;
  std::vector<uint64_t> offsets{0}, ids;
  for (int d = 0; d < 40; ++d) {
    for (int t = 0; t < 10; ++t) {
      ids.push_back(uint64_t(t % 3));
      // Shifting every value by 2 moves the corpus mean away from zero, so the dataset_mean term
      // in the check below is not negligible.
      for (uint64_t j = 0; j < dim; ++j) values.push_back(f32_to_f16(normal(gen) + 2.0f));
    }
    offsets.push_back(values.size());
  }
  BuildConfig config;
  config.token_ids = ids;
  config.total_centroids = 12;
  config.hnsw_m = 4;
  config.ef_construction = 16;
  config.normalize = false;
  // Captures standard output during the build, so its log stays out of the test output; text()
  // drains it.
  testing::CaptureFd out(1);
  const Orvanel index = build_index(RawCorpus(values, offsets, DenseScalarEncoder{dim}), config);
  out.text();

  const SpaceUsage usage = space_usage(index);
  // Four bytes per inverted-list entry plus a fixed 24.
  EXPECT_EQ(usage.inverted_lists, 4 * index.inverted_lists.entries().size() + 24);
  // One 8-byte offset per centroid boundary, that is n_centroids + 1 of them, plus a fixed 24.
  EXPECT_EQ(usage.offsets, 8 * (index.n_centroids() + 1) + 24);
  // 10 tokens of 36 bytes per document, 41 document offsets, f32 centroids, 32 codebooks.
  EXPECT_EQ(usage.residuals,
            40 * 360 + 8 * 41 + 4 * index.n_centroids() * dim + 32 * (4 * 256 * 1 + 32) + 80);

  // Without norms a token reads back as its centroid plus its 32 codewords, plus the mean.
  const MultiVecTwoLevelProductQuantizer& q = index.quantizer();
  // A stored group holds the ten 4-byte centroid ids first (bytes 0 to 39), then 32 code bytes per
  // token.
  const auto group = index.documents.get(9).values();
  const auto rows = document_embeddings(index, 9);
  ASSERT_EQ(rows.size(), 10u);
  for (size_t t = 0; t < 10; ++t) {
    uint32_t c;
    // memcpy reads the little-endian id without an unaligned load.
    std::memcpy(&c, group.data() + 4 * t, 4);
    for (size_t m = 0; m < 32; ++m) {
      const uint8_t code = group[40 + 32 * t + m];
      const float expected =
          q.coarse_centroids.get(c)[m] + q.codebooks[m].get(code)[0] + (*index.dataset_mean)[m];
      EXPECT_EQ(rows[t][m], expected) << t << " " << m;
    }
  }
}

}  // namespace
}  // namespace orvanel
