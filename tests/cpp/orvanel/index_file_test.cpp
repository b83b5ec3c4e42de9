#include "orvanel/index_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvanel/build.hpp"
#include "testing/capture_fd.hpp"

namespace orvanel {
namespace {

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanel_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

Orvanel build_small(uint64_t hnsw_m, uint64_t n_centroids, uint32_t seed) {
  constexpr uint64_t dim = 32;
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<uint64_t> length(1, 20), type(0, 3);
  std::vector<f16> values;
  std::vector<uint64_t> offsets = {0};
  BuildConfig config;
  for (int d = 0; d < 40; ++d) {
    const uint64_t n = length(gen);
    for (uint64_t t = 0; t < n; ++t) {
      config.token_ids.push_back(type(gen));
      for (uint64_t j = 0; j < dim; ++j) values.push_back(f32_to_f16(normal(gen)));
    }
    offsets.push_back(offsets.back() + n * dim);
  }
  config.total_centroids = n_centroids;
  config.hnsw_m = hnsw_m;
  config.ef_construction = 32;
  config.pq_n_iter = 2;
  config.tac_n_iter = 2;
  testing::CaptureFd out(1);
  return build_index(RawCorpus(values, std::move(offsets), DenseScalarEncoder{dim}), config);
}

// A borrowed array must lie where its element type may be read.
template <class T>
bool borrowed_where_aligned(const Buffer<T>& values) {
  return !values.is_borrowed() || reinterpret_cast<uintptr_t>(values.data()) % alignof(T) == 0;
}

void expect_same_index(const Orvanel& a, const Orvanel& b) {
  EXPECT_EQ(a.centroids_hnsw->levels(), b.centroids_hnsw->levels());
  EXPECT_EQ(a.centroids_hnsw->node_vectors().data(), b.centroids_hnsw->node_vectors().data());
  EXPECT_EQ(a.inverted_lists, b.inverted_lists);
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(a.residuals.data(), b.residuals.data());
  EXPECT_EQ(a.residuals.offsets(), b.residuals.offsets());
  EXPECT_EQ(a.quantizer().coarse_centroids.data(), b.quantizer().coarse_centroids.data());
  ASSERT_EQ(a.quantizer().codebooks.size(), b.quantizer().codebooks.size());
  for (size_t m = 0; m < a.quantizer().codebooks.size(); ++m) {
    EXPECT_EQ(a.quantizer().codebooks[m].data(), b.quantizer().codebooks[m].data());
  }
  EXPECT_EQ(a.max_doc_len, b.max_doc_len);
  EXPECT_EQ(a.dataset_mean, b.dataset_mean);
}

TEST(IndexFileTest, MappedLoadReadsAlignedArraysInPlaceAndEqualsPlainLoad) {
  // One tag byte per graph level and the token count (38 bytes per token) shift the arrays
  // after them, so these indexes put the 4-byte arrays both on and off their alignment.
  TempDir dir;
  std::set<bool> borrowed_4_byte_arrays;
  std::set<uintptr_t> level_0_alignments;
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& [m, n_centroids] :
       {std::pair<uint64_t, uint64_t>{2, 40}, {3, 40}, {4, 64}, {8, 24}, {2, 64}}) {
    const std::string path = dir.file("index");
    write_to_file(build_small(m, n_centroids, uint32_t(m * 100 + n_centroids)), path);
    const Orvanel plain = read_from_file(path);
    const Orvanel mapped = read_from_file(path, true);
    SCOPED_TRACE(::testing::Message()
                 << "m " << m << ", levels " << mapped.centroids_hnsw->levels().size());
    expect_same_index(plain, mapped);
    EXPECT_TRUE(mapped.residuals.data().is_borrowed());
    EXPECT_FALSE(plain.residuals.data().is_borrowed());
    EXPECT_TRUE(borrowed_where_aligned(mapped.inverted_lists));
    EXPECT_TRUE(borrowed_where_aligned(mapped.quantizer().coarse_centroids.data()));
    EXPECT_TRUE(borrowed_where_aligned(mapped.centroids_hnsw->node_vectors().data()));
    // The neighbour lists are read in place wherever they lie.
    for (const Graph& level : mapped.centroids_hnsw->levels()) {
      EXPECT_TRUE(level.all_neighbours().is_borrowed());
    }
    const Graph& level_0 = mapped.centroids_hnsw->levels().back();
    level_0_alignments.insert(reinterpret_cast<uintptr_t>(level_0.all_neighbours().view().bytes()) %
                              alignof(uint32_t));
    for (int q = 0; q < 5; ++q) {
      std::vector<float> query(32);
      for (float& x : query) x = normal(gen);
      EXPECT_EQ(mapped.centroids_hnsw->search(query, 6, 0.0f),
                plain.centroids_hnsw->search(query, 6, 0.0f));
    }
    borrowed_4_byte_arrays.insert(mapped.inverted_lists.is_borrowed());
    borrowed_4_byte_arrays.insert(mapped.quantizer().coarse_centroids.data().is_borrowed());
  }
  EXPECT_EQ(borrowed_4_byte_arrays.size(), 2u) << "every array was on the same alignment";
  EXPECT_GT(level_0_alignments.size(), 1u) << "level 0 was always on the same alignment";
}

TEST(IndexFileTest, MappingOutlivesItsIndexAndTheFileBeingReplaced) {
  TempDir dir;
  const std::string path = dir.file("index");
  const Orvanel original = build_small(4, 32, 1);
  write_to_file(original, path);
  Buffer<uint8_t> codes;
  {
    const Orvanel mapped = read_from_file(path, true);
    codes = mapped.residuals.data();
  }
  ASSERT_TRUE(codes.is_borrowed());
  write_to_file(build_small(4, 32, 2), path);
  EXPECT_EQ(codes, original.residuals.data());
  EXPECT_NE(read_from_file(path, true).residuals.data(), original.residuals.data());
}

}  // namespace
}  // namespace orvanel
