/*
 * Tests the index file: how it is written, how a plain load and a memory-mapped load read it back,
 * and how each corrupt or damaged file is refused. build_small makes small random indexes. Layout
 * walks a written file's bytes without the loader and records where each named field lies. Edit
 * rewrites fields of such a walk, and corruptions() pairs each rewrite with the message the load
 * must fail with. Every test writes files into a TempDir and compares load_outcome for the plain
 * and the mapped load. An Edit keeps a reference to its Layout, so the Layout must outlive it.
 */
#include "orvanel/index_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/crc32c.hpp"
#include "orvanel/build.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"
#include "testing/capture_fd.hpp"
#include "testing/temp_dir.hpp"

namespace orvanel {
namespace {

using testing::TempDir;

// `adjust` changes the build configuration before the build.
Orvanel build_small(uint64_t hnsw_m, uint64_t n_centroids, uint32_t seed,
                    const std::function<void(BuildConfig&)>& adjust = {}) {
  // The mapped-load test searches with 32-float queries, so this width is also the width of the
  // graph's vectors.
  constexpr uint64_t dim = 32;
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Documents have 1 to 20 tokens, so none is empty, and there are four token types.
  std::uniform_int_distribution<uint64_t> length(1, 20), type(0, 3);
  std::vector<f16> values;
  std::vector<uint64_t> offsets = {0};
  BuildConfig config;
  // Forty documents, so on average about 420 tokens per index.
  for (int d = 0; d < 40; ++d) {
    const uint64_t n = length(gen);
    for (uint64_t t = 0; t < n; ++t) {
      config.token_ids.push_back(type(gen));
      for (uint64_t j = 0; j < dim; ++j) values.push_back(f32_to_f16(normal(gen)));
    }
    // Offsets count f16 values, not tokens: a document of 3 tokens moves the next offset on by 96.
    offsets.push_back(offsets.back() + n * dim);
  }
  config.total_centroids = n_centroids;
  config.hnsw_m = hnsw_m;
  config.ef_construction = 32;
  config.pq_n_iter = 2;
  config.tac_n_iter = 2;
  // Runs after the defaults above are set, so `adjust` can override any of them.
  if (adjust) adjust(config);
  testing::CaptureFd out(1);
  return build_index(RawCorpus(values, std::move(offsets), DenseScalarEncoder{dim}), config);
}

// A borrowed array must lie where its element type may be read.
template <class T>
bool borrowed_where_aligned(const Buffer<T>& values) {
  // An owned buffer passes at once. A borrowed one passes only when its address is a multiple of
  // alignof(T): a uint32_t array starting at an address that is 2 past a multiple of 4 fails.
  return !values.is_borrowed() || reinterpret_cast<uintptr_t>(values.data()) % alignof(T) == 0;
}

// Compares two loads of one file, array by array, through the index's own accessors. The two must
// agree whether their arrays are owned or borrowed.
void expect_same_index(const Orvanel& a, const Orvanel& b) {
  EXPECT_EQ(a.centroids_hnsw->levels(), b.centroids_hnsw->levels());
  EXPECT_EQ(a.centroids_hnsw->node_vectors().data(), b.centroids_hnsw->node_vectors().data());
  EXPECT_EQ(a.inverted_lists.entries(), b.inverted_lists.entries());
  EXPECT_EQ(a.inverted_lists.offsets(), b.inverted_lists.offsets());
  EXPECT_EQ(a.documents.data(), b.documents.data());
  EXPECT_EQ(a.documents.offsets(), b.documents.offsets());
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
  // Must end holding both true and false. That shows the five builds placed the 4-byte arrays both
  // on and off their alignment, and each time borrowed_where_aligned held.
  std::set<bool> borrowed_4_byte_arrays;
  // The residue mod 4 of the address of level 0's neighbour bytes. At least two different residues
  // must occur.
  std::set<uintptr_t> level_0_alignments;
  // A fixed seed, so the queries, and the searches compared below, are the same on every run.
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Each pair is (hnsw_m, n_centroids). The seed is m * 100 + n_centroids, so {4, 64} builds with
  // seed 464 and each build differs.
  for (const auto& [m, n_centroids] :
       {std::pair<uint64_t, uint64_t>{2, 40}, {3, 40}, {4, 64}, {8, 24}, {2, 64}}) {
    // The same path is rewritten each round. The mapped index of the previous round has gone out
    // of scope by then.
    const std::string path = dir.path("index");
    write_to_file(build_small(m, n_centroids, uint32_t(m * 100 + n_centroids)), path);
    const Orvanel plain = read_from_file(path);
    const Orvanel mapped = read_from_file(path, true);
    SCOPED_TRACE(::testing::Message()
                 << "m " << m << ", levels " << mapped.centroids_hnsw->levels().size());
    expect_same_index(plain, mapped);
    // Code bytes have alignment 1, so the mapped load can borrow them wherever they lie.
    EXPECT_TRUE(mapped.documents.data().is_borrowed());
    EXPECT_FALSE(plain.documents.data().is_borrowed());
    EXPECT_TRUE(borrowed_where_aligned(mapped.inverted_lists.entries()));
    EXPECT_TRUE(borrowed_where_aligned(mapped.quantizer().coarse_centroids.data()));
    EXPECT_TRUE(borrowed_where_aligned(mapped.centroids_hnsw->node_vectors().data()));
    // The neighbour lists are read in place wherever they lie.
    for (const Graph& level : mapped.centroids_hnsw->levels()) {
      EXPECT_TRUE(level.all_neighbours().is_borrowed());
    }
    // Levels are kept top first, so the last one is level 0.
    const Graph& level_0 = mapped.centroids_hnsw->levels().back();
    level_0_alignments.insert(reinterpret_cast<uintptr_t>(level_0.all_neighbours().view().bytes()) %
                              alignof(uint32_t));
    // Five random queries, each with a beam of 6. Searching the mapped graph and the copied graph
    // must give identical results.
    for (int q = 0; q < 5; ++q) {
      std::vector<float> query(32);
      for (float& x : query) x = normal(gen);
      EXPECT_EQ(mapped.centroids_hnsw->search(query, 6, 0.0f),
                plain.centroids_hnsw->search(query, 6, 0.0f));
    }
    borrowed_4_byte_arrays.insert(mapped.inverted_lists.entries().is_borrowed());
    borrowed_4_byte_arrays.insert(mapped.quantizer().coarse_centroids.data().is_borrowed());
  }
  EXPECT_EQ(borrowed_4_byte_arrays.size(), 2u) << "every array was on the same alignment";
  EXPECT_GT(level_0_alignments.size(), 1u) << "level 0 was always on the same alignment";
}

// A buffer taken from a mapped index must keep its bytes after the index is destroyed and after a
// new index is written to the same path.
TEST(IndexFileTest, MappingOutlivesItsIndexAndTheFileBeingReplaced) {
  TempDir dir;
  const std::string path = dir.path("index");
  const Orvanel original = build_small(4, 32, 1);
  write_to_file(original, path);
  Buffer<uint8_t> codes;
  {
    const Orvanel mapped = read_from_file(path, true);
    codes = mapped.documents.data();
  }
  ASSERT_TRUE(codes.is_borrowed());
  write_to_file(build_small(4, 32, 2), path);
  EXPECT_EQ(codes, original.documents.data());
  // A fresh mapped load sees the new file, so the two contents really do differ.
  EXPECT_NE(read_from_file(path, true).documents.data(), original.documents.data());
}

// ---------------------------------------------------------------------------------------------
// The byte layout, walked by a reader of the test's own.

// Where one field of an index file lies. A sequence's bytes start at its count; a fixed-width
// value's (a u64, a tag or a boolean byte) are the value.
struct Field {
  // Byte offset of the field in the file.
  size_t at = 0;
  // Total bytes, including a sequence's 8-byte count.
  size_t size = 0;
  uint64_t count = 0;       // a sequence's elements
  size_t element_size = 0;  // 0 for a fixed-width value

  // Skips the 8-byte count. For a field at 100 with 4-byte elements, element 2 lies at 100 + 8 + 8
  // = 116.
  size_t element_at(uint64_t i) const { return at + 8 + size_t(i) * element_size; }
};

// An index file walked by the layout the comment of index_file.hpp documents, without the
// loader: every field by name, in file order. Levels are numbered in file order, top first
// ("level 0 offsets" is the top level's), as the loader's messages number them. Throws when the
// bytes end before the layout does or a tag is neither 0 nor 1.
class Layout {
 public:
  // Each step consumes bytes from position_ in file order. The counts of levels and codebooks
  // drive the loops, and each tag decides whether an optional sequence follows.
  explicit Layout(std::string bytes) : bytes_(std::move(bytes)) {
    const uint64_t n_levels = scalar("levels", 8);
    for (uint64_t l = 0; l < n_levels; ++l) {
      sequence(level(l, "neighbours"), 4);
      sequence(level(l, "offsets"), 8);
      // Tag 1 means an id table follows for this level; tag 0 means the level has none.
      if (tag(level(l, "ids_mapping tag"))) sequence(level(l, "ids_mapping"), 8);
      scalar(level(l, "max_degree"), 8);
      scalar(level(l, "n_nodes"), 8);
    }
    sequence("upper_ids_mapping", 8);
    // A dense array is three fields: n_vecs, the data as a sequence, and dim.
    dense("node_vectors", 2);
    scalar("m", 8);
    scalar("entry_point", 8);
    sequence("inverted_lists", 4);
    sequence("list offsets", 8);
    // The quantized codes of all documents, one byte per element.
    sequence("document data", 1);
    sequence("document offsets", 8);
    scalar("token_dim", 8);
    scalar("dsub", 8);
    dense("coarse_centroids", 4);
    const uint64_t n_codebooks = scalar("codebooks", 8);
    for (uint64_t j = 0; j < n_codebooks; ++j) dense(codebook(j), 4);
    // The quantizer's normalize flag, one byte.
    scalar("normalize", 1);
    scalar("max_doc_len", 8);
    // The mean is in the file only when its tag is 1. It is the last field of the record.
    if (tag("dataset_mean tag")) sequence("dataset_mean", 4);
    // The record ends here. Anything after it, such as the 24-byte trailer, is not walked.
    end_ = position_;
  }

  // Names such as "level 2 offsets". Their "level 2 " prefix is what Edit::remove_all matches.
  static std::string level(uint64_t l, const char* field) {
    return "level " + std::to_string(l) + " " + field;
  }
  static std::string codebook(uint64_t j) { return "codebook " + std::to_string(j); }

  const std::string& bytes() const { return bytes_; }
  // Where the walk ended.
  size_t end() const { return end_; }
  const std::vector<std::string>& names() const { return names_; }
  bool has(const std::string& name) const { return fields_.count(name) != 0; }
  const Field& operator[](const std::string& name) const {
    const auto found = fields_.find(name);
    if (found == fields_.end()) throw std::out_of_range("no field " + name);
    return found->second;
  }

  uint64_t n_levels() const { return value("levels"); }
  // The last level in file order, which is the graph's level 0.
  std::string bottom(const char* field) const { return level(n_levels() - 1, field); }

  // A fixed-width field's value.
  uint64_t value(const std::string& name) const {
    const Field& field = (*this)[name];
    uint64_t v = 0;
    std::memcpy(&v, bytes_.data() + field.at, field.size);
    return v;
  }
  template <class T>
  T element(const std::string& name, uint64_t i) const {
    const Field& field = (*this)[name];
    // T must match the stored width. element<uint64_t> on "inverted_lists", whose elements are 4
    // bytes, throws rather than reading across elements.
    if (sizeof(T) != field.element_size || i >= field.count) {
      throw std::out_of_range("no element " + std::to_string(i) + " of " + name);
    }
    T v;
    std::memcpy(&v, bytes_.data() + field.element_at(i), sizeof(T));
    return v;
  }
  template <class T>
  std::vector<T> elements(const std::string& name) const {
    std::vector<T> values;
    // Each element goes through element(), so its width and index are checked one by one.
    for (uint64_t i = 0; i < (*this)[name].count; ++i) values.push_back(element<T>(name, i));
    return values;
  }

 private:
  // Compares n with the bytes left, rather than position_ + n with the size, so a huge n cannot
  // overflow the sum.
  const char* take(const std::string& name, size_t n) {
    if (n > bytes_.size() - position_) throw std::runtime_error("the file ends inside " + name);
    const char* at = bytes_.data() + position_;
    position_ += n;
    return at;
  }
  void add(const std::string& name, Field field) {
    // A name seen twice would be a flaw of the walk itself, hence a logic_error.
    if (!fields_.emplace(name, field).second) throw std::logic_error("two fields " + name);
    names_.push_back(name);
  }
  uint64_t scalar(const std::string& name, size_t size) {
    const size_t at = position_;
    uint64_t v = 0;
    std::memcpy(&v, take(name, size), size);
    add(name, {at, size, 0, 0});
    return v;
  }
  bool tag(const std::string& name) {
    // A tag is a one-byte scalar, and any value above 1 stops the walk.
    const uint64_t v = scalar(name, 1);
    if (v > 1) throw std::runtime_error(name + " is " + std::to_string(v));
    return v == 1;
  }
  void sequence(const std::string& name, size_t element_size) {
    const size_t at = position_;
    uint64_t count;
    std::memcpy(&count, take(name, 8), 8);
    // Divides what is left by the element size instead of multiplying the count. A count of 2^62
    // with 4-byte elements cannot wrap around and pass the check.
    if (count > (bytes_.size() - position_) / element_size) {
      throw std::runtime_error("the file ends inside " + name);
    }
    take(name, size_t(count) * element_size);
    // The recorded size includes the 8-byte count, so at + size is where the next field starts.
    add(name, {at, 8 + size_t(count) * element_size, count, element_size});
  }
  void dense(const std::string& name, size_t element_size) {
    // Yields the fields "<name> n_vecs", "<name> data" and "<name> dim", which Edit and the
    // corruption rows address.
    scalar(name + " n_vecs", 8);
    sequence(name + " data", element_size);
    scalar(name + " dim", 8);
  }

  std::string bytes_;
  size_t position_ = 0;
  size_t end_ = 0;
  std::map<std::string, Field> fields_;
  std::vector<std::string> names_;
};

// Reads the whole file in binary mode, so bytes such as 0x1a or CR LF reach the walk unchanged.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // A failed flush throws, so a test never goes on to load a short file.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

template <class T>
std::vector<uint64_t> as_u64(const std::vector<T>& values) {
  return std::vector<uint64_t>(values.begin(), values.end());
}

// The bit patterns of f16 or f32 values, compared exactly (NaN included).
template <class Values>
std::vector<uint64_t> bit_patterns(const Values& values) {
  std::vector<uint64_t> bits;
  for (const auto& v : values) {
    // The size picks the width: 2 bytes for f16, anything else is read as 4 bytes for f32.
    if constexpr (sizeof(v) == 2) {
      uint16_t b;
      std::memcpy(&b, &v, 2);
      bits.push_back(b);
    } else {
      uint32_t b;
      std::memcpy(&b, &v, 4);
      bits.push_back(b);
    }
  }
  return bits;
}

template <class T>
void expect_dense(const Layout& file, const std::string& name,
                  const DenseDatasetGeneric<T>& dataset) {
  SCOPED_TRACE(name);
  EXPECT_EQ(file.value(name + " n_vecs"), dataset.n_vecs());
  using Bits = std::conditional_t<sizeof(T) == 2, uint16_t, uint32_t>;
  EXPECT_EQ(as_u64(file.elements<Bits>(name + " data")), bit_patterns(dataset.data()));
  EXPECT_EQ(file.value(name + " dim"), dataset.dim());
}

// Every field the walk finds against the index's value of it.
void expect_layout_of(const Layout& file, const Orvanel& index) {
  // Checks the graph level by level in file order, then the lists, the documents, the quantizer
  // and the scalars, as the walk found them.
  const HNSW& hnsw = *index.centroids_hnsw;
  ASSERT_EQ(file.n_levels(), hnsw.levels().size());
  for (uint64_t l = 0; l < hnsw.levels().size(); ++l) {
    SCOPED_TRACE(::testing::Message() << "level " << l << " from the top");
    const Graph& graph = hnsw.levels()[l];
    // The neighbours may be unaligned, so they are copied into a vector through the span's
    // iterators before comparing.
    const UnalignedSpan<uint32_t> neighbours = graph.all_neighbours().view();
    EXPECT_EQ(file.elements<uint32_t>(Layout::level(l, "neighbours")),
              std::vector<uint32_t>(neighbours.begin(), neighbours.end()));
    EXPECT_EQ(file.elements<uint64_t>(Layout::level(l, "offsets")), graph.offsets());
    // The tag must be 1 exactly when the level has an id table, and 0 otherwise.
    EXPECT_EQ(file.value(Layout::level(l, "ids_mapping tag")), graph.ids_mapping() ? 1u : 0u);
    if (graph.ids_mapping()) {
      EXPECT_EQ(file.elements<uint64_t>(Layout::level(l, "ids_mapping")), *graph.ids_mapping());
    }
    EXPECT_EQ(file.value(Layout::level(l, "max_degree")), graph.max_degree());
    EXPECT_EQ(file.value(Layout::level(l, "n_nodes")), graph.n_nodes());
  }
  EXPECT_EQ(file.elements<uint64_t>("upper_ids_mapping"), hnsw.upper_ids_mapping());
  expect_dense(file, "node_vectors", hnsw.node_vectors());
  EXPECT_EQ(file.value("m"), hnsw.m());
  EXPECT_EQ(file.value("entry_point"), hnsw.entry_point());

  EXPECT_EQ(file.elements<uint32_t>("inverted_lists"),
            std::vector<uint32_t>(index.inverted_lists.entries().begin(),
                                  index.inverted_lists.entries().end()));
  EXPECT_EQ(file.elements<uint64_t>("list offsets"), index.inverted_lists.offsets());

  const Buffer<uint8_t>& codes = index.documents.data();
  EXPECT_EQ(file.elements<uint8_t>("document data"),
            std::vector<uint8_t>(codes.begin(), codes.end()));
  EXPECT_EQ(file.elements<uint64_t>("document offsets"), index.documents.offsets());
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  EXPECT_EQ(file.value("token_dim"), quantizer.token_dim);
  EXPECT_EQ(file.value("dsub"), quantizer.dsub);
  expect_dense(file, "coarse_centroids", quantizer.coarse_centroids);
  ASSERT_EQ(file.value("codebooks"), quantizer.codebooks.size());
  for (size_t j = 0; j < quantizer.codebooks.size(); ++j) {
    expect_dense(file, Layout::codebook(j), quantizer.codebooks[j]);
  }
  EXPECT_EQ(file.value("normalize"), quantizer.normalize ? 1u : 0u);

  EXPECT_EQ(file.value("max_doc_len"), index.max_doc_len);
  EXPECT_EQ(file.value("dataset_mean tag"), index.dataset_mean ? 1u : 0u);
  if (index.dataset_mean) {
    EXPECT_EQ(bit_patterns(file.elements<float>("dataset_mean")),
              bit_patterns(*index.dataset_mean));
  }
}

// The two tiny indexes of the tests below: centred with norms (the defaults), and neither.
// Several graph levels, so that levels with and without an id table are both in the file.
Orvanel tiny_index(bool centred_and_normalised) {
  // m 2 over 16 centroids gives the several graph levels the tests assert. The lambda captures by
  // reference, which is fine because build_small calls it before returning.
  return build_small(2, 16, 5, [&](BuildConfig& config) {
    // Eight codebooks, so the rows that name "codebook 3" always find it.
    config.pq_subspaces = 8;
    config.center_dataset = centred_and_normalised;
    config.normalize = centred_and_normalised;
    config.tac_micro_threshold = 2;
    config.tac_small_threshold = 4;
  });
}

TEST(IndexFileTest, WritesTheDocumentedLayout) {
  TempDir dir;
  for (const bool centred_and_normalised : {true, false}) {
    SCOPED_TRACE(centred_and_normalised ? "centred, normalised" : "plain");
    const Orvanel index = tiny_index(centred_and_normalised);
    // The corruption rows touch the top level's id table and compare the top level with level 1,
    // so at least three levels are needed.
    ASSERT_GE(index.centroids_hnsw->levels().size(), 3u);
    ASSERT_EQ(index.dataset_mean.has_value(), centred_and_normalised);
    ASSERT_EQ(index.quantizer().normalize, centred_and_normalised);
    const std::string path = dir.path("tiny");
    write_to_file(index, path);
    const std::string bytes = file_bytes(path);
    const Layout file(bytes);
    expect_layout_of(file, index);
    // The record is followed by its 24-byte trailer and nothing else.
    ASSERT_EQ(file.end() + 24, bytes.size()) << "bytes after the record";
    // The trailer is an 8-byte magic, a 4-byte version, a 4-byte CRC and an 8-byte length: 24
    // bytes.
    EXPECT_EQ(bytes.substr(file.end(), 8), "ORVNLSUM");
    uint32_t version, crc;
    uint64_t length;
    std::memcpy(&version, bytes.data() + file.end() + 8, 4);
    std::memcpy(&crc, bytes.data() + file.end() + 12, 4);
    std::memcpy(&length, bytes.data() + file.end() + 16, 8);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(length, file.end());
    // CRC32C, seeded with 0, over the record alone, from byte 0 up to the trailer, using the
    // portable implementation.
    EXPECT_EQ(crc, crc32c_extend_with(Crc32cLevel::portable, 0, bytes.data(), file.end()));
  }
}

// ---------------------------------------------------------------------------------------------
// Corrupt files.

template <class T>
std::string encoded(T value) {
  // The value's raw bytes in host order, as the Layout reads them back.
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// A copy of a walked file changed field by field. Every change names a field of the walk and
// rewrites that field's bytes, so that a change never moves the fields another change names; the
// file is then the fields in order, each as changed, followed by `append`, cut by `truncate`.
class Edit {
 public:
  // Only a reference is kept, so the Layout must outlive the Edit.
  explicit Edit(const Layout& file) : file_(file) {}

  // A fixed-width field, in its width.
  void set(const std::string& name, uint64_t value) {
    // Writes the low bytes of `value` in the field's own width: set("normalize", 2) writes a
    // single byte 2.
    if (file_[name].element_size != 0) throw std::logic_error(name + " is a sequence");
    std::string& bytes = field(name);
    std::memcpy(bytes.data(), &value, bytes.size());
  }
  template <class T>
  void set_element(const std::string& name, uint64_t i, T value) {
    const Field& f = file_[name];
    if (sizeof(T) != f.element_size || i >= f.count) throw std::out_of_range(name);
    // The 8 skips the sequence's count to reach element i.
    std::memcpy(field(name).data() + 8 + size_t(i) * sizeof(T), &value, sizeof(T));
  }
  // The count alone: the elements stay as they are.
  void set_count(const std::string& name, uint64_t count) {
    // Without touching the elements, so a count such as 2^62 claims bytes that the file does not
    // have.
    std::memcpy(field(name).data(), &count, 8);
  }
  // The count and the elements alike: the last ones dropped, or `fill` appended.
  template <class T>
  void resize(const std::string& name, uint64_t count, T fill) {
    if (sizeof(T) != file_[name].element_size) throw std::logic_error(name);
    std::string& bytes = field(name);
    // First cuts the elements down to min(present, count), then appends `fill` until there are
    // `count`. Resizing 10 u64 offsets to 11 gives 8 + 88 bytes, the last element being `fill`.
    bytes.resize(8 + std::min<size_t>(bytes.size() - 8, size_t(count) * sizeof(T)));
    while (bytes.size() < 8 + size_t(count) * sizeof(T)) bytes += encoded(fill);
    set_count(name, count);
  }
  void replace(const std::string& name, std::string bytes) { field(name) = std::move(bytes); }
  // Empties the field's bytes, so it is left out of the output while the other fields keep their
  // order.
  void remove(const std::string& name) { field(name).clear(); }
  // Every field whose name starts with `prefix` ("level 2 ").
  void remove_all(const std::string& prefix) {
    for (const std::string& name : file_.names()) {
      // rfind(prefix, 0) == 0 tests for a prefix. The trailing space in "level 1 " keeps it from
      // matching "level 10 ".
      if (name.rfind(prefix, 0) == 0) remove(name);
    }
  }
  void append(const std::string& bytes) { appended_ += bytes; }
  // Keeps the first `length` bytes of the changed file.
  void truncate(size_t length) { length_ = length; }

  // Rebuilds only the walked fields, which end where the record ends. An edited file therefore has
  // no trailer, and loads read it as a file without one, which is why the rows expect structural
  // messages rather than a checksum mismatch.
  std::string bytes() const {
    std::string out;
    for (const std::string& name : file_.names()) {
      const auto changed = changed_.find(name);
      const Field& f = file_[name];
      out += changed != changed_.end() ? changed->second : file_.bytes().substr(f.at, f.size);
    }
    out += appended_;
    // The cut comes after the append, so it can also trim appended bytes.
    if (length_) out.resize(std::min(*length_, out.size()));
    return out;
  }

 private:
  std::string& field(const std::string& name) {
    const Field& f = file_[name];
    // The first change to a field starts from its original bytes. Later changes to the same field
    // work on the already changed copy.
    return changed_.try_emplace(name, file_.bytes().substr(f.at, f.size)).first->second;
  }

  const Layout& file_;
  std::map<std::string, std::string> changed_;
  std::string appended_;
  std::optional<size_t> length_;
};

// Cannot be a loader message, so it marks a load that succeeded.
constexpr const char* kLoads = "<loads>";

// The message of the Error (kind os) the load throws, or kLoads.
std::string load_outcome(const std::string& path, bool mapped, bool verify = true) {
  // Other exception types are not caught, and fail the test on their own.
  try {
    read_from_file(path, mapped, verify);
  } catch (const Error& e) {
    // Another Error kind is reported with a prefix, so it can never equal the expected message.
    if (e.kind() != ErrorKind::os) return std::string("not an OSError: ") + e.what();
    return e.what();
  }
  return kLoads;
}

// The first i with values[i] > 0: a position whose predecessor can be made larger than it.
size_t first_positive(const std::vector<uint64_t>& values) {
  // Valid offsets start at 0, so for a valid file the result is at least 1, unless every offset is
  // 0, in which case this throws.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > 0) return i;
  }
  throw std::logic_error("no positive value");
}

struct Corruption {
  const char* what;
  // Changes the file and returns the message its load must fail with (kLoads: it loads).
  std::function<std::string(const Layout&, Edit&)> apply;
};

// One change per row, each found through the walk. `top` and `bottom` are the graph's top level
// and level 0 (the last in the file); n is the number of centroids, d the token dimension.
std::vector<Corruption> corruptions() {
  // 2^62: far more elements than any test file holds, whatever their width.
  constexpr uint64_t kHuge = uint64_t(1) << 62;
  const auto top = [](const char* field) { return Layout::level(0, field); };
  // Builds the loader's message for level l counted from the top, as the walk numbers levels.
  const auto graph = [](uint64_t l, const std::string& message) {
    return format("centroid graph: HNSW level {} (from the top): {}", l, message);
  };
  const auto n_nodes = [](const Layout& file, uint64_t l) {
    return file.value(Layout::level(l, "n_nodes"));
  };
  const auto n = [](const Layout& file) { return file.value("node_vectors n_vecs"); };
  const auto d = [](const Layout& file) { return file.value("token_dim"); };
  // A tag byte 1, a count, and that many 0.5f values. Rows replace the tag field with these bytes
  // and drop any existing mean.
  const auto mean_of = [](uint64_t values) {
    std::string bytes(1, '\x01');
    bytes += encoded(values);
    for (uint64_t i = 0; i < values; ++i) bytes += encoded(0.5f);
    return bytes;
  };
  return {
      // The encoding.
      {"a tag byte 2",
       [=](const Layout&, Edit& edit) {
         edit.set(top("ids_mapping tag"), 2);
         return "invalid optional tag 2";
       }},
      {"the mean's tag byte 2",
       [=](const Layout&, Edit& edit) {
         edit.set("dataset_mean tag", 2);
         return "invalid optional tag 2";
       }},
      {"a boolean 2",
       [=](const Layout&, Edit& edit) {
         edit.set("normalize", 2);
         return "invalid boolean byte 2";
       }},
      {"truncated at a field boundary",
       [=](const Layout& file, Edit& edit) {
         // Cuts at the start of max_doc_len, so the record ends exactly on a field boundary.
         edit.truncate(file["max_doc_len"].at);
         return "failed to fill whole buffer";
       }},
      {"truncated in the middle of a field",
       [=](const Layout& file, Edit& edit) {
         const Field& data = file["codebook 3 data"];
         edit.truncate(data.at + data.size / 2);
         return "failed to fill whole buffer";
       }},
      {"truncated in the middle of a count",
       [=](const Layout& file, Edit& edit) {
         // Three bytes into the 8-byte count, so the count itself is cut.
         edit.truncate(file["document offsets"].at + 3);
         return "failed to fill whole buffer";
       }},
      {"a huge count of graph neighbours",
       [=](const Layout& file, Edit& edit) {
         edit.set_count(file.bottom("neighbours"), kHuge);
         return "failed to fill whole buffer";
       }},
      {"a huge count of inverted list entries",
       [=](const Layout&, Edit& edit) {
         edit.set_count("inverted_lists", uint64_t(1) << 40);
         return "failed to fill whole buffer";
       }},
      {"the largest count of list offsets",
       [=](const Layout&, Edit& edit) {
         // All ones: multiplying this count by 8 would wrap, so the load must still fail cleanly.
         edit.set_count("list offsets", ~uint64_t(0));
         return "failed to fill whole buffer";
       }},
      {"a huge count of code bytes",
       [=](const Layout&, Edit& edit) {
         edit.set_count("document data", kHuge);
         return "failed to fill whole buffer";
       }},
      {"a huge count of centroid values",
       [=](const Layout&, Edit& edit) {
         edit.set_count("coarse_centroids data", kHuge);
         return "failed to fill whole buffer";
       }},
      {"the mean's count missing",
       [=](const Layout& file, Edit& edit) {
         // The mean is the last field, so once the tag reads 1 and no mean follows, the file ends
         // where the count should start. This holds for the plain index, whose tag was 0, as well.
         edit.replace("dataset_mean tag", "\x01");
         if (file.has("dataset_mean")) edit.remove("dataset_mean");
         return "failed to fill whole buffer";
       }},
      {"trailing bytes",
       [=](const Layout&, Edit& edit) {
         // Bytes after a record that has no trailer are accepted.
         edit.append("trailing");
         return kLoads;
       }},

      // The graph.
      {"centroid vectors fewer than declared",
       [=](const Layout& file, Edit& edit) {
         // The data keeps n * d values while (n + 1) * d are declared.
         edit.set("node_vectors n_vecs", n(file) + 1);
         return format("centroid graph vectors holds {} values, but {} x {} were declared",
                       n(file) * d(file), n(file) + 1, d(file));
       }},
      {"no levels",
       [=](const Layout&, Edit& edit) {
         edit.set("levels", 0);
         // The "level " prefix removes every level field, leaving a level count of 0 with nothing
         // after it.
         edit.remove_all("level ");
         return "centroid graph: HNSW has no levels";
       }},
      {"more centroids than 32-bit ids can name",
       [=](const Layout&, Edit& edit) {
         // With dim 0 and empty data the size check passes, so the 32-bit id limit is the first
         // check that fails.
         edit.set("node_vectors n_vecs", uint64_t(1) << 32);
         edit.resize<uint16_t>("node_vectors data", 0, 0);
         edit.set("node_vectors dim", 0);
         return "centroid graph: HNSW has 4294967296 node vectors, more than 32-bit ids can name";
       }},
      {"a level with more nodes than 32-bit ids can name",
       [=](const Layout&, Edit& edit) {
         edit.set(top("n_nodes"), uint64_t(1) << 32);
         return graph(0, "graph level has 4294967296 nodes, more than 32-bit ids can name");
       }},
      {"graph offsets one short",
       [=](const Layout& file, Edit& edit) {
         // l is the last level in the file, graph level 0. Its offsets are cut to `nodes` entries,
         // while nodes + 1 are expected.
         const uint64_t l = file.n_levels() - 1, nodes = n_nodes(file, l);
         edit.resize<uint64_t>(file.bottom("offsets"), nodes, 0);
         return graph(l, format("graph level of {} nodes has {} offsets, expected {}", nodes, nodes,
                                nodes + 1));
       }},
      {"first graph offset not 0",
       [=](const Layout& file, Edit& edit) {
         // The first offset must be 0, so 1 is refused.
         edit.set_element<uint64_t>(file.bottom("offsets"), 0, 1);
         return graph(file.n_levels() - 1, "graph level offsets do not start at 0");
       }},
      {"graph offsets out of order",
       [=](const Layout& file, Edit& edit) {
         const std::vector<uint64_t> offsets = file.elements<uint64_t>(file.bottom("offsets"));
         // Sets offsets[v + 1] to offsets[v] - 1. With offsets 0, 0, 3, 5, v is 2 and offsets[3]
         // becomes 2, a decrease right after node 2.
         const size_t v = first_positive(offsets);
         edit.set_element<uint64_t>(file.bottom("offsets"), v + 1, offsets[v] - 1);
         return graph(file.n_levels() - 1, format("graph level offsets decrease at node {}", v));
       }},
      {"a node with more neighbours than max_degree",
       [=](const Layout& file, Edit& edit) {
         const std::vector<uint64_t> offsets = file.elements<uint64_t>(file.bottom("offsets"));
         // v is the node before the first positive offset, so it has at least one neighbour. With
         // offsets 0, 0, 3, v is 1 with degree 3, and max_degree is set to 2.
         const size_t v = first_positive(offsets) - 1;
         edit.set(file.bottom("max_degree"), offsets[v + 1] - offsets[v] - 1);
         return graph(file.n_levels() - 1,
                      format("graph level node {} has {} neighbours, more than max_degree {}", v,
                             offsets[v + 1] - offsets[v], offsets[v + 1] - offsets[v] - 1));
       }},
      {"graph offsets past the end of the neighbours",
       [=](const Layout& file, Edit& edit) {
         const uint64_t count = file[file.bottom("neighbours")].count;
         // Dropping the last neighbour leaves the final offset, still `count`, past the
         // neighbours' end.
         edit.resize<uint32_t>(file.bottom("neighbours"), count - 1, 0);
         return graph(
             file.n_levels() - 1,
             format("graph level offsets end at {} but it holds {} neighbours", count, count - 1));
       }},
      {"a neighbour past the level's nodes",
       [=](const Layout& file, Edit& edit) {
         const uint64_t l = file.n_levels() - 1;
         // Neighbour n_nodes is one past the last node of the level.
         edit.set_element(file.bottom("neighbours"), 0, uint32_t(n_nodes(file, l)));
         return graph(l, format("graph level names neighbour {} but has only {} nodes",
                                n_nodes(file, l), n_nodes(file, l)));
       }},
      {"an id table one short",
       [=](const Layout& file, Edit& edit) {
         // The top level carries an id table, which the walk records as "level 0 ids_mapping". It
         // is cut to nodes - 1 entries.
         const uint64_t nodes = n_nodes(file, 0);
         edit.resize<uint64_t>(top("ids_mapping"), nodes - 1, 0);
         return graph(
             0, format("graph level of {} nodes has an id table of {} entries", nodes, nodes - 1));
       }},
      {"an id past the centroids",
       [=](const Layout& file, Edit& edit) {
         // Vector n is one past the last centroid vector.
         edit.set_element<uint64_t>(top("ids_mapping"), 0, n(file));
         return graph(0,
                      format("graph level maps a node to vector {} of only {}", n(file), n(file)));
       }},
      {"level 0 with more nodes than centroids",
       [=](const Layout& file, Edit& edit) {
         const uint64_t l = file.n_levels() - 1, nodes = n_nodes(file, l);
         edit.set(file.bottom("n_nodes"), nodes + 1);
         // Adds a node with no neighbours: the extra offset repeats the final one. Level 0 has no
         // id table, so nodes + 1 exceeds the n vectors.
         edit.resize(file.bottom("offsets"), nodes + 2,
                     file.element<uint64_t>(file.bottom("offsets"), nodes));
         return graph(l, format("graph level of {} nodes has no id table but only {} vectors",
                                nodes + 1, n(file)));
       }},
      {"level 0 with fewer nodes than centroids",
       [=](const Layout& file, Edit& edit) {
         // One more all-zero vector, with data to match, so only level 0's node count (n)
         // disagrees.
         edit.set("node_vectors n_vecs", n(file) + 1);
         edit.resize<uint16_t>("node_vectors data", (n(file) + 1) * d(file), 0);
         return format("centroid graph: HNSW level 0 has {} nodes but there are {} node vectors",
                       n(file), n(file) + 1);
       }},
      {"an upper level larger than the one below",
       [=](const Layout& file, Edit& edit) {
         // The top level gets one node more than level 1. Its offsets are padded with the last
         // offset and its id table with zeros, so only the check on level sizes fails.
         const uint64_t nodes = n_nodes(file, 1) + 1;
         edit.set(top("n_nodes"), nodes);
         edit.resize(top("offsets"), nodes + 1,
                     file.element<uint64_t>(top("offsets"), n_nodes(file, 0)));
         edit.resize<uint64_t>(top("ids_mapping"), nodes, 0);
         return "centroid graph: HNSW level 0 (from the top) has more nodes than the level below";
       }},
      {"an entry point past the top level",
       [=](const Layout& file, Edit& edit) {
         // The top level's nodes are numbered 0 to n_nodes - 1, so n_nodes is one past them.
         edit.set("entry_point", n_nodes(file, 0));
         return format(
             "centroid graph: HNSW entry point {} is not a node of the top level ({} nodes)",
             n_nodes(file, 0), n_nodes(file, 0));
       }},
      {"upper_ids_mapping one short",
       [=](const Layout& file, Edit& edit) {
         const uint64_t count = file["upper_ids_mapping"].count;
         // One entry short of what the loader expects.
         edit.resize<uint64_t>("upper_ids_mapping", count - 1, 0);
         return format("centroid graph: HNSW upper_ids_mapping has {} entries, expected {}",
                       count - 1, count);
       }},
      {"upper_ids_mapping past level 0",
       [=](const Layout& file, Edit& edit) {
         // Node n is one past level 0's n nodes.
         edit.set_element<uint64_t>("upper_ids_mapping", 0, n(file));
         return format("centroid graph: HNSW upper_ids_mapping names node {} of only {}", n(file),
                       n(file));
       }},
      {"level 0 alone with an upper_ids_mapping",
       [=](const Layout& file, Edit& edit) {
         // Keeps only the fields of the last level, graph level 0. upper_ids_mapping stays
         // non-empty from the multi-level file.
         edit.set("levels", 1);
         for (uint64_t l = 0; l + 1 < file.n_levels(); ++l) {
           edit.remove_all("level " + std::to_string(l) + " ");
         }
         return "centroid graph: HNSW with a single level has a non-empty upper_ids_mapping";
       }},

      // The quantizer.
      {"token dimension 0",
       [=](const Layout&, Edit& edit) {
         // Empty data with dim 0, while n_vecs keeps its value, so the token dimension is 0.
         edit.resize<uint16_t>("node_vectors data", 0, 0);
         edit.set("node_vectors dim", 0);
         return "the token dimension is 0";
       }},
      {"token_dim other than the graph's",
       [=](const Layout& file, Edit& edit) {
         edit.set("token_dim", d(file) + 1);
         return format("quantizer token_dim {} differs from the centroid graph's {}", d(file) + 1,
                       d(file));
       }},
      {"dsub other than token_dim / M",
       [=](const Layout& file, Edit& edit) {
         // With dsub + 1, codebooks x dsub no longer equals token_dim.
         edit.set("dsub", file.value("dsub") + 1);
         return format("quantizer has {} codebooks of dsub {}, which do not make token_dim {}",
                       file.value("codebooks"), file.value("dsub") + 1, d(file));
       }},
      {"a codebook missing",
       [=](const Layout& file, Edit& edit) {
         const uint64_t m = file.value("codebooks");
         // Drops the last codebook's three fields and lowers the count to match.
         edit.set("codebooks", m - 1);
         edit.remove_all(Layout::codebook(m - 1) + " ");
         return format("quantizer has {} codebooks of dsub {}, which do not make token_dim {}",
                       m - 1, file.value("dsub"), d(file));
       }},
      {"coarse centroid values fewer than declared",
       [=](const Layout& file, Edit& edit) {
         // n x (d + 1) values are declared, but the data still holds n x d.
         edit.set("coarse_centroids dim", d(file) + 1);
         return format("quantizer coarse centroids holds {} values, but {} x {} were declared",
                       n(file) * d(file), n(file), d(file) + 1);
       }},
      {"a coarse centroid missing",
       [=](const Layout& file, Edit& edit) {
         edit.set("coarse_centroids n_vecs", n(file) - 1);
         // The data shrinks with n_vecs, so the values match their shape and only the centroid
         // count is wrong.
         edit.resize<float>("coarse_centroids data", (n(file) - 1) * d(file), 0.0f);
         return format("quantizer coarse centroids are {} x {}, expected {} x {}", n(file) - 1,
                       d(file), n(file), d(file));
       }},
      {"codebook values fewer than declared",
       [=](const Layout& file, Edit& edit) {
         // The data keeps 256 x dsub values, so the count check fails, and its message names no
         // codebook.
         edit.set("codebook 0 n_vecs", 255);
         return format("PQ codebook holds {} values, but 255 x {} were declared",
                       256 * file.value("dsub"), file.value("dsub"));
       }},
      {"a codebook with the wrong row count",
       [=](const Layout& file, Edit& edit) {
         const uint64_t dsub = file.value("dsub");
         edit.set("codebook 3 n_vecs", 255);
         // The data is cut to 255 rows, so the values match their shape and only the row count is
         // wrong.
         edit.resize<float>("codebook 3 data", 255 * dsub, 0.0f);
         return format("PQ codebook 3 is 255 x {}, expected 256 x {}", dsub, dsub);
       }},
      {"a mean one value short",
       [=](const Layout& file, Edit& edit) {
         // A mean of d - 1 values, written in place of the tag. Any original mean is removed.
         edit.replace("dataset_mean tag", mean_of(d(file) - 1));
         if (file.has("dataset_mean")) edit.remove("dataset_mean");
         return format("dataset mean has {} values, expected {}", d(file) - 1, d(file));
       }},

      // The documents.
      {"no document offsets but codes",
       [=](const Layout&, Edit& edit) {
         // Empty offsets while the code data is not empty.
         edit.resize<uint64_t>("document offsets", 0, 0);
         return "document offsets do not start at 0";
       }},
      {"first document offset not 0",
       [=](const Layout&, Edit& edit) {
         edit.set_element<uint64_t>("document offsets", 0, 1);
         return "document offsets do not start at 0";
       }},
      {"document offsets out of order",
       [=](const Layout& file, Edit& edit) {
         const std::vector<uint64_t> offsets = file.elements<uint64_t>("document offsets");
         const size_t i = first_positive(offsets);
         // The same decrease as for graph offsets, reported as entry i + 1.
         edit.set_element<uint64_t>("document offsets", i + 1, offsets[i] - 1);
         return format("document offsets decrease at entry {} ({} after {})", i + 1, offsets[i] - 1,
                       offsets[i]);
       }},
      {"document offsets past the codes",
       [=](const Layout& file, Edit& edit) {
         const Field& offsets = file["document offsets"];
         const uint64_t length = file["document data"].count;
         // The last offset becomes one past the end of the code bytes.
         edit.set_element<uint64_t>("document offsets", offsets.count - 1, length + 1);
         return format("document offsets end at {}, but the data holds {}", length + 1, length);
       }},
      {"a document not a whole number of token records",
       [=](const Layout& file, Edit& edit) {
         const std::vector<uint64_t> offsets = file.elements<uint64_t>("document offsets");
         const bool norms = file.value("normalize") == 1;
         // A token record is a 4-byte id, M code bytes and, with norms, 2 more. With 8 codebooks:
         // 14 bytes, or 12 bytes without norms.
         const uint64_t m = file.value("codebooks"), record = 4 + m + (norms ? 2 : 0);
         edit.set_element<uint64_t>("document offsets", 1, offsets[1] + 1);
         return format(
             "document 0 holds {} bytes, not a multiple of the {}-byte token record (a 4-byte "
             "centroid id, {} code bytes{})",
             offsets[1] + 1, record, m, norms ? ", a 2-byte norm" : "");
       }},
      {"a token's centroid past the centroids",
       [=](const Layout& file, Edit& edit) {
         // The group of a document starts with its tokens' centroid ids.
         const uint64_t begin = file.element<uint64_t>("document offsets", 1);
         // begin + 4 is the low byte of document 1's second centroid id. Ids below n = 16 fit in
         // one byte, so their high bytes are zero and the id now reads as n.
         edit.set_element<uint8_t>("document data", begin + 4, uint8_t(n(file)));
         return format("document 1 token 1 names centroid {} of {}", n(file), n(file));
       }},

      // The inverted lists.
      {"list offsets one too many",
       [=](const Layout& file, Edit& edit) {
         const Field& offsets = file["list offsets"];
         // One extra offset, repeating the last, gives n + 2 entries where n + 1 are expected.
         edit.resize("list offsets", offsets.count + 1,
                     file.element<uint64_t>("list offsets", offsets.count - 1));
         return format("inverted list offsets have {} entries, expected {}", n(file) + 2,
                       n(file) + 1);
       }},
      {"first list offset not 0",
       [=](const Layout&, Edit& edit) {
         edit.set_element<uint64_t>("list offsets", 0, 1);
         return "inverted list offsets do not start at 0";
       }},
      {"list offsets out of order",
       [=](const Layout& file, Edit& edit) {
         const std::vector<uint64_t> offsets = file.elements<uint64_t>("list offsets");
         const size_t i = first_positive(offsets);
         edit.set_element<uint64_t>("list offsets", i + 1, offsets[i] - 1);
         return format("inverted list offsets decrease at entry {} ({} after {})", i + 1,
                       offsets[i] - 1, offsets[i]);
       }},
      {"list offsets past the entries",
       [=](const Layout& file, Edit& edit) {
         const uint64_t length = file["inverted_lists"].count;
         // Element n is the last of the n + 1 offsets. It is set one past the entries.
         edit.set_element<uint64_t>("list offsets", n(file), length + 1);
         return format("inverted list offsets end at {}, but the data holds {}", length + 1,
                       length);
       }},
      {"a list entry past the documents",
       [=](const Layout& file, Edit& edit) {
         // Documents are one fewer than their offsets, so n_docs is one past the last document.
         const uint64_t n_docs = file["document offsets"].count - 1;
         edit.set_element<uint32_t>("inverted_lists", 3, uint32_t(n_docs));
         return format("inverted list entry 3 names document {} of {}", n_docs, n_docs);
       }},
  };
}

TEST(IndexFileTest, EachCorruptFieldFailsWithItsMessage) {
  TempDir dir;
  for (const bool centred_and_normalised : {true, false}) {
    const std::string pristine = dir.path("pristine");
    write_to_file(tiny_index(centred_and_normalised), pristine);
    const Layout file(file_bytes(pristine));
    ASSERT_GE(file.n_levels(), 3u);
    // Document 1 needs at least 8 bytes, two centroid ids, for the row that rewrites its second
    // token's id.
    ASSERT_GE(file.element<uint64_t>("document offsets", 2),
              file.element<uint64_t>("document offsets", 1) + 8)
        << "document 1 must hold two tokens";
    int row = 0;
    for (const Corruption& corruption : corruptions()) {
      SCOPED_TRACE(::testing::Message()
                   << corruption.what << (centred_and_normalised ? ", centred" : ", plain"));
      Edit edit(file);
      const std::string expected = corruption.apply(file, edit);
      const std::string bytes = edit.bytes();
      // The edit must have changed something, or the row proves nothing.
      ASSERT_NE(bytes, file.bytes());
      // A new file for every row: a mapped index must not see its file rewritten in place.
      const std::string path = dir.path(("corrupt" + std::to_string(row++)).c_str());
      write_bytes(path, bytes);
      // The plain and the mapped load must both fail, with the same message.
      EXPECT_EQ(load_outcome(path, false), expected);
      EXPECT_EQ(load_outcome(path, true), expected);
    }
  }
}

std::string hex32(uint32_t v) {
  char text[16];
  // "0x" and eight lowercase hex digits, the form the checksum messages use.
  std::snprintf(text, sizeof(text), "0x%08x", v);
  return text;
}

// One byte changed in every field of the record, of both kinds of index: each file is refused by
// its checksum, with the recorded and the actual CRC32C, by a plain load and by a mapped one asked
// to verify. A mapped load that is not asked, or a plain one told not to, reads the record as
// files without a trailer are read: the two agree.
TEST(IndexFileTest, ChecksumRefusesAByteChangedInAnyField) {
  TempDir dir;
  for (const bool centred_and_normalised : {true, false}) {
    const std::string pristine = dir.path("pristine");
    write_to_file(tiny_index(centred_and_normalised), pristine);
    const std::string saved = file_bytes(pristine);
    const Layout file(saved);
    const size_t content = file.end();
    uint32_t recorded;
    // The recorded CRC lies 12 bytes into the trailer.
    std::memcpy(&recorded, saved.data() + content + 12, 4);
    int row = 0;
    for (const std::string& name : file.names()) {
      const Field& field = file[name];
      // The first byte of the field, and for a sequence its first element's last byte as well.
      std::vector<size_t> positions = {field.at};
      if (field.element_size != 0 && field.count > 0) {
        positions.push_back(field.element_at(0) + field.element_size - 1);
      }
      for (const size_t at : positions) {
        SCOPED_TRACE(::testing::Message() << name << " byte " << at
                                          << (centred_and_normalised ? ", centred" : ", plain"));
        std::string bytes = saved;
        // XOR with a non-zero mask always changes the byte.
        bytes[at] = char(bytes[at] ^ 0x41);
        const std::string path = dir.path(("damaged" + std::to_string(row++)).c_str());
        write_bytes(path, bytes);
        // The CRC the loader computes over the damaged record.
        const uint32_t actual = crc32c_extend_with(Crc32cLevel::portable, 0, bytes.data(), content);
        const std::string expected = format(
            "checksum mismatch: the trailer records CRC32C {}, but the content has CRC32C "
            "{}; the file is damaged",
            hex32(recorded), hex32(actual));
        EXPECT_EQ(load_outcome(path, false), expected);
        EXPECT_EQ(load_outcome(path, true, true), expected);
        // Without verification, the plain and the mapped load must agree, whether they load or
        // fail.
        EXPECT_EQ(load_outcome(path, false, false), load_outcome(path, true, false));
      }
    }
    // At least 60 damaged files for each kind of index.
    EXPECT_GE(row, 60);
  }
}

// The trailer itself damaged, cut or moved: refused, but for a file without one at all (as
// written before trailers), which loads, also when bytes follow the record or a sound trailer.
TEST(IndexFileTest, DamagedTrailersAreRefused) {
  TempDir dir;
  const std::string pristine = dir.path("pristine");
  write_to_file(tiny_index(true), pristine);
  const std::string saved = file_bytes(pristine);
  // The written file ends with its 24-byte trailer.
  const size_t content = saved.size() - 24;
  const auto with = [&](size_t at, char value) {
    std::string bytes = saved;
    bytes[at] = value;
    return bytes;
  };
  const std::string damaged = "; the file is damaged";
  // Damaged magic, version and length, two cut trailers, then three files that load: the record
  // alone, the record followed by bytes that are not a trailer, and bytes after a sound trailer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(content, 'X'),
       "damaged checksum trailer: its magic reads the bytes 88 82 86 78 76 83 85 77, not "
       "ORVNLSUM" +
           damaged},
      {with(content + 8, 2),
       "damaged checksum trailer: it has version 2, and this build reads "
       "version 1" +
           damaged},
      {with(content + 16, char(saved[content + 16] ^ 1)),
       format("damaged checksum trailer: it records {} bytes of content, but {} bytes precede it",
              content ^ 1, content) +
           damaged},
      {saved.substr(0, saved.size() - 1),
       "damaged checksum trailer: it is cut short (23 of its 24 bytes)" + damaged},
      {saved.substr(0, content + 1),
       "damaged checksum trailer: it is cut short (1 of its 24 bytes)" + damaged},
      {saved.substr(0, content), kLoads},
      {saved.substr(0, content) + "trailing bytes of no trailer", kLoads},
      {saved + "trailing", kLoads},
  };
  int row = 0;
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(row);
    const std::string path = dir.path(("trailer" + std::to_string(row++)).c_str());
    write_bytes(path, bytes);
    EXPECT_EQ(load_outcome(path, false), expected);
    EXPECT_EQ(load_outcome(path, true, true), expected);
    // Told not to verify, a plain load accepts every one of these files.
    EXPECT_EQ(load_outcome(path, false, false), kLoads);
  }
}

}  // namespace
}  // namespace orvanel
