#include "orvanel/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/crc32c.hpp"
#include "io/file_reader.hpp"
#include "io/file_writer.hpp"
#include "io/replace_file.hpp"
#include "quantization/pq.hpp"
#include "support/errors.hpp"
#include "support/packed_array.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"
#include "vectors/finite.hpp"

namespace orvanel {

static_assert(std::endian::native == std::endian::little,
              "the index file is little-endian and written from memory as it is");

namespace {

[[noreturn]] void fail_os(int code) {
  throw os_error(os_error_text(code));
}

void check(const IoStatus& status) {
  if (!status.ok()) throw os_error(status.message);
}

// ---------------------------------------------------------------------------------------------
// Writing.

// The fields of the format, encoded through the buffered writer, with its failures thrown.
class FieldEncoder {
 public:
  FieldEncoder(int fd, bool checksum) : out_(fd, checksum) {}

  void bytes(const void* data, size_t n) { check(out_.write(data, n)); }
  void u64(uint64_t v) { bytes(&v, 8); }
  void u32(uint32_t v) { bytes(&v, 4); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u8(uint8_t v) { bytes(&v, 1); }
  template <class T>
  void sequence(std::span<const T> values) {
    u64(values.size());
    bytes(values.data(), values.size() * sizeof(T));
  }
  template <class T, class Allocator>
  void sequence(const std::vector<T, Allocator>& values) {
    sequence(std::span<const T>(values));
  }
  template <class T>
  void sequence(const Buffer<T>& values) {
    sequence(std::span<const T>(values));
  }
  template <class T>
  void sequence(const PackedArray<T>& values) {
    const UnalignedSpan<T> view = values.view();
    u64(view.size());
    bytes(view.bytes(), view.size_bytes());
  }

  void flush() { check(out_.flush()); }

  // The CRC32C and the length of everything encoded so far.
  uint32_t checksum() const { return out_.checksum(); }
  uint64_t length() const { return out_.bytes_written(); }

 private:
  FileWriter out_;
};

template <class T>
void write_dense(FieldEncoder& out, const DenseDatasetGeneric<T>& dataset) {
  out.u64(dataset.n_vecs());
  out.sequence(dataset.data());
  out.u64(dataset.dim());
}

void write_index(FieldEncoder& out, const Orvanel& index) {
  const HNSW& hnsw = *index.centroids_hnsw;
  out.u64(hnsw.levels().size());
  for (const Graph& level : hnsw.levels()) {
    out.sequence(level.all_neighbours());
    out.sequence(level.offsets());
    out.u8(level.ids_mapping() ? 1 : 0);
    if (level.ids_mapping()) out.sequence(*level.ids_mapping());
    out.u64(level.max_degree());
    out.u64(level.n_nodes());
  }
  out.sequence(hnsw.upper_ids_mapping());
  write_dense(out, hnsw.node_vectors());
  out.u64(hnsw.m());
  out.u64(hnsw.entry_point());

  out.sequence(index.inverted_lists.entries());
  out.sequence(index.inverted_lists.offsets());

  out.sequence(index.documents.data());
  out.sequence(index.documents.offsets());
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  out.u64(quantizer.token_dim);
  out.u64(quantizer.dsub);
  write_dense(out, quantizer.coarse_centroids);
  out.u64(quantizer.codebooks.size());
  for (const Codebook& codebook : quantizer.codebooks) write_dense(out, codebook);
  out.boolean(quantizer.normalize);

  out.u64(index.max_doc_len);
  out.u8(index.dataset_mean ? 1 : 0);
  if (index.dataset_mean) out.sequence(*index.dataset_mean);
}

// The trailer (index_file.hpp): magic, version, the CRC32C and the length of the record before it.
constexpr char kTrailerMagic[8] = {'O', 'R', 'V', 'N', 'L', 'S', 'U', 'M'};
constexpr uint32_t kTrailerVersion = 1;
constexpr size_t kTrailerBytes = 24;

void write_trailer(FieldEncoder& out) {
  const uint32_t crc = out.checksum();
  const uint64_t length = out.length();
  out.bytes(kTrailerMagic, sizeof(kTrailerMagic));
  out.u32(kTrailerVersion);
  out.u32(crc);
  out.u64(length);
}

// ---------------------------------------------------------------------------------------------
// Reading.

// The scalar fields of the format, decoded alike by every reader from its own bytes(). Derived
// supplies bytes(void*, size_t).
template <class Derived>
class FieldDecoder {
 public:
  uint64_t u64() {
    uint64_t v;
    self().bytes(&v, 8);
    return v;
  }
  uint8_t u8() {
    uint8_t v;
    self().bytes(&v, 1);
    return v;
  }
  bool boolean() {
    const uint8_t b = u8();
    if (b > 1) throw os_error(format("invalid boolean byte {}", uint64_t(b)));
    return b == 1;
  }
  bool tag() {
    const uint8_t b = u8();
    if (b > 1) throw os_error(format("invalid optional tag {}", uint64_t(b)));
    return b == 1;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// Reads the record from a file or a pipe through the buffered reader, with its failures thrown.
class StreamReader : public FieldDecoder<StreamReader> {
 public:
  explicit StreamReader(FileReader& file) : file_(file) {}

  void bytes(void* data, size_t n) { check(file_.read_exact(data, n)); }
  uint64_t position() const { return file_.position(); }

  // A std::vector<T>, or with Storage = Buffer<T> one whose memory is not zeroed before the
  // bytes are read into it.
  template <class T, class Storage = std::vector<T>>
  Storage sequence() {
    const uint64_t n = u64();
    // A count the rest of the file cannot hold is a truncated or corrupt file: the reader fails
    // before allocating anything for it.
    uint64_t n_bytes;
    if (__builtin_mul_overflow(n, uint64_t(sizeof(T)), &n_bytes)) {
      check(IoStatus::premature_eof());
    }
    Storage values;
    check(file_.read_into(values, n, n_bytes));
    return values;
  }
  // A large array of the index: read into memory of its own.
  template <class T>
  Buffer<T> array() {
    return sequence<T, Buffer<T>>();
  }
  template <class T>
  PackedArray<T> packed_array() {
    return array<T>();
  }

 private:
  FileReader& file_;
};

// A whole index file mapped read-only; unmapped when the last array borrowing from it is gone.
class FileMapping {
 public:
  FileMapping(int fd, size_t size) : size_(size) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) fail_os(errno);
    address_ = static_cast<const uint8_t*>(address);
  }
  ~FileMapping() { ::munmap(const_cast<uint8_t*>(address_), size_); }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  const uint8_t* data() const { return address_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* address_ = nullptr;
  size_t size_;
};

// Reads the record out of a mapping, as StreamReader reads it out of a file and with the same
// failures. The large arrays borrow the mapped bytes: a packed array (the graph's neighbour
// lists) wherever it lies, any other where it lies at an address aligned for its element type.
// An array that does not (the format has no padding: a tag byte shifts everything after it) is
// copied out, as are the small sequences.
class MappedReader : public FieldDecoder<MappedReader> {
 public:
  explicit MappedReader(std::shared_ptr<const FileMapping> mapping)
      : mapping_(std::move(mapping)) {}

  uint64_t position() const { return position_; }
  // Up to n bytes from the read position on, without consuming them.
  std::span<const uint8_t> peek(size_t n) const {
    return {mapping_->data() + position_, std::min(n, mapping_->size() - position_)};
  }

  void bytes(void* data, size_t n) {
    if (n == 0) return;
    std::memcpy(data, take(n), n);
  }

  template <class T>
  std::vector<T> sequence() {
    const uint64_t n = count<T>();
    std::vector<T> values(n);
    bytes(static_cast<void*>(values.data()), size_t(n) * sizeof(T));
    return values;
  }

  template <class T>
  Buffer<T> array() {
    const uint64_t n = count<T>();
    const uint8_t* at = take(size_t(n) * sizeof(T));
    if (reinterpret_cast<uintptr_t>(at) % alignof(T) == 0) {
      return Buffer<T>::borrowed({reinterpret_cast<const T*>(at), size_t(n)}, mapping_);
    }
    // Copied as the file reader fills a large sequence: fresh pages cleared and filled by all
    // threads.
    const size_t n_bytes = size_t(n) * sizeof(T);
    Buffer<T> values;
    values.reserve(size_t(n));
    advise_huge_pages(values.data(), n_bytes);
    prefault_pages(values.data(), n_bytes);
    values.resize(size_t(n));
    auto* out = reinterpret_cast<uint8_t*>(values.data());
    constexpr size_t kChunk = FileReader::PARALLEL_CHUNK;
    parallel_for((n_bytes + kChunk - 1) / kChunk,
                 [&](size_t c) {
                   const size_t from = c * kChunk;
                   std::memcpy(out + from, at + from, std::min(kChunk, n_bytes - from));
                 },
                 1);
    return values;
  }

  template <class T>
  PackedArray<T> packed_array() {
    const uint64_t n = count<T>();
    const size_t n_bytes = size_t(n) * sizeof(T);
    return PackedArray<T>::borrowed(Buffer<uint8_t>::borrowed({take(n_bytes), n_bytes}, mapping_));
  }

 private:
  // A sequence's count, refused when the rest of the file cannot hold that many elements.
  template <class T>
  uint64_t count() {
    const uint64_t n = u64();
    if (n > (mapping_->size() - position_) / sizeof(T)) {
      throw os_error("failed to fill whole buffer");
    }
    return n;
  }
  const uint8_t* take(size_t n) {
    if (n > mapping_->size() - position_) throw os_error("failed to fill whole buffer");
    const uint8_t* at = mapping_->data() + position_;
    position_ += n;
    return at;
  }

  std::shared_ptr<const FileMapping> mapping_;
  size_t position_ = 0;
};

template <class T>
struct DenseFields {
  uint64_t n_vecs;
  Buffer<T> data;
  uint64_t dim;
};

template <class T, class Reader>
DenseFields<T> read_dense(Reader& in) {
  DenseFields<T> fields;
  fields.n_vecs = in.u64();
  fields.data = in.template array<T>();
  fields.dim = in.u64();
  return fields;
}

[[noreturn]] void inconsistent(const std::string& what) {
  throw os_error(what);
}

template <class T>
DenseDatasetGeneric<T> dense_dataset(DenseFields<T> fields, const char* what) {
  uint64_t expected = 0;
  if (__builtin_mul_overflow(fields.n_vecs, fields.dim, &expected) ||
      expected != fields.data.size()) {
    inconsistent(format("{} holds {} values, but {} x {} were declared", what, fields.data.size(),
                        fields.n_vecs, fields.dim));
  }
  return DenseDatasetGeneric<T>(std::move(fields.data), fields.n_vecs,
                                DenseScalarEncoder{fields.dim});
}

// Offsets that start at 0, never decrease and end at `length`.
void check_offsets(const std::vector<uint64_t>& offsets, uint64_t length, const char* what) {
  if (offsets.empty() || offsets.front() != 0) inconsistent(format("{} do not start at 0", what));
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) {
      inconsistent(
          format("{} decrease at entry {} ({} after {})", what, i, offsets[i], offsets[i - 1]));
    }
  }
  if (offsets.back() != length) {
    inconsistent(format("{} end at {}, but the data holds {}", what, offsets.back(), length));
  }
}

// The fields of an index file as they were decoded, in file order, before any check of how
// they relate.
struct IndexFields {
  std::vector<Graph> levels;
  std::vector<uint64_t> upper_ids_mapping;
  DenseFields<f16> node_vectors;
  uint64_t m;
  uint64_t entry_point;
  Buffer<uint32_t> inverted_lists;
  std::vector<uint64_t> list_offsets;
  Buffer<uint8_t> codes;
  std::vector<uint64_t> doc_offsets;
  uint64_t token_dim;
  uint64_t dsub;
  DenseFields<float> coarse;
  uint64_t n_codebooks;
  std::vector<DenseFields<float>> codebook_fields;
  bool normalize;
  uint64_t max_doc_len;
  std::optional<std::vector<float>> mean;
};

constexpr uint64_t kMaxLevels = 64;

template <class Reader>
IndexFields read_fields(Reader& in) {
  IndexFields f;
  // The centroid graph. A graph of n nodes has at most 1 + log2(n) levels (fewer than 64 for any
  // count of u32 ids), so a larger first field means the file holds something else altogether.
  const uint64_t n_levels = in.u64();
  if (n_levels > kMaxLevels) {
    throw os_error(
        format("the file is not an orvanel index: its first field, the number of centroid graph "
               "levels, reads {} (at most {})",
               n_levels, kMaxLevels));
  }
  for (uint64_t l = 0; l < n_levels; ++l) {
    PackedArray<uint32_t> neighbours = in.template packed_array<uint32_t>();
    std::vector<uint64_t> offsets = in.template sequence<uint64_t>();
    std::optional<std::vector<uint64_t>> ids;
    if (in.tag()) ids = in.template sequence<uint64_t>();
    const uint64_t max_degree = in.u64();
    const uint64_t n_nodes = in.u64();
    f.levels.emplace_back(std::move(neighbours), std::move(offsets), std::move(ids), max_degree,
                          n_nodes);
  }
  f.upper_ids_mapping = in.template sequence<uint64_t>();
  f.node_vectors = read_dense<f16>(in);
  f.m = in.u64();
  f.entry_point = in.u64();

  f.inverted_lists = in.template array<uint32_t>();
  f.list_offsets = in.template sequence<uint64_t>();

  f.codes = in.template array<uint8_t>();
  f.doc_offsets = in.template sequence<uint64_t>();
  f.token_dim = in.u64();
  f.dsub = in.u64();
  f.coarse = read_dense<float>(in);
  f.n_codebooks = in.u64();
  for (uint64_t i = 0; i < f.n_codebooks; ++i) f.codebook_fields.push_back(read_dense<float>(in));
  f.normalize = in.boolean();

  f.max_doc_len = in.u64();
  if (in.tag()) f.mean = in.template sequence<float>();
  return f;
}

// The encoding was sound; now every relation between the fields that a search, a reconstruction
// or the space report relies on, in this order: the graph, the quantizer, the documents, the
// inverted lists.

// Refuses a NaN or an infinity in a table of the index, naming the table and the value's place:
// each would turn every score it touches into NaN.
template <class T>
void check_finite(std::span<const T> values, uint64_t dim, std::string_view what) {
  if (dim == 0) return;
  if (const std::optional<MatrixPosition> at = first_non_finite(values, dim)) {
    const T raw = values[at->row * dim + at->column];
    float value;
    if constexpr (std::is_same_v<T, f16>) {
      value = f16_to_f32(raw);
    } else {
      value = raw;
    }
    inconsistent(format("{} hold a non-finite value ({}) at row {}, column {}", what,
                        std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"), at->row,
                        at->column));
  }
}

HNSW checked_graph(IndexFields& f) {
  HNSW hnsw(std::move(f.levels), std::move(f.upper_ids_mapping),
            dense_dataset(std::move(f.node_vectors), "centroid graph vectors"), f.m, f.entry_point);
  try {
    hnsw.validate();
  } catch (const Error& e) {
    inconsistent(format("centroid graph: {}", e.what()));
  }
  check_finite<f16>(hnsw.node_vectors().data(), hnsw.dim(), "centroid graph vectors");
  return hnsw;
}

MultiVecTwoLevelProductQuantizer checked_quantizer(IndexFields& f, const HNSW& hnsw) {
  const uint64_t n_centroids = hnsw.n_nodes();
  const uint64_t dim = hnsw.dim();
  const uint64_t token_dim = f.token_dim, dsub = f.dsub, n_codebooks = f.n_codebooks;
  if (dim == 0) inconsistent("the token dimension is 0");
  if (token_dim != dim) {
    inconsistent(
        format("quantizer token_dim {} differs from the centroid graph's {}", token_dim, dim));
  }
  // The number of subspaces M is the number of codebooks; every token record holds M code bytes.
  if (n_codebooks == 0 || token_dim % n_codebooks != 0 || token_dim / n_codebooks != dsub) {
    inconsistent(format("quantizer has {} codebooks of dsub {}, which do not make token_dim {}",
                        n_codebooks, dsub, token_dim));
  }
  DenseDatasetGeneric<float> coarse_centroids =
      dense_dataset(std::move(f.coarse), "quantizer coarse centroids");
  if (coarse_centroids.n_vecs() != n_centroids || coarse_centroids.dim() != token_dim) {
    inconsistent(format("quantizer coarse centroids are {} x {}, expected {} x {}",
                        coarse_centroids.n_vecs(), coarse_centroids.dim(), n_centroids, token_dim));
  }
  check_finite<float>(std::as_const(coarse_centroids).data(), token_dim,
                      "quantizer coarse centroids");
  std::vector<Codebook> codebooks;
  for (DenseFields<float>& fields : f.codebook_fields) {
    codebooks.push_back(dense_dataset(std::move(fields), "PQ codebook"));
  }
  const std::string codebook_problem = pq_codebooks_problem(codebooks, dsub);
  if (!codebook_problem.empty()) inconsistent(codebook_problem);
  for (size_t i = 0; i < codebooks.size(); ++i) {
    check_finite<float>(std::as_const(codebooks[i]).data(), dsub, format("PQ codebook {}", i));
  }
  if (f.mean && f.mean->size() != token_dim) {
    inconsistent(format("dataset mean has {} values, expected {}", f.mean->size(), token_dim));
  }
  if (f.mean) check_finite<float>(*f.mean, token_dim, "dataset mean");
  return MultiVecTwoLevelProductQuantizer(token_dim, dsub, std::move(coarse_centroids),
                                          std::move(codebooks), f.normalize);
}

// The document offsets, and every document's token records against the record size and the
// centroids.
void check_documents(IndexFields& f, uint64_t token_bytes, uint64_t n_centroids) {
  // A document store with no offsets at all holds no documents.
  if (f.doc_offsets.empty() && f.codes.empty()) f.doc_offsets.push_back(0);
  check_offsets(f.doc_offsets, f.codes.size(), "document offsets");
  const std::vector<uint64_t>& doc_offsets = f.doc_offsets;
  const uint64_t n_docs = doc_offsets.size() - 1;
  // Read through a const view: a buffer borrowing from a mapping must not be made its own copy.
  const std::span<const uint8_t> code_bytes = std::as_const(f.codes);
  // Why document d cannot be scored or reconstructed; empty when it can.
  const auto document_problem = [&](size_t d) -> std::string {
    const uint64_t begin = doc_offsets[d], length = doc_offsets[d + 1] - begin;
    if (length % token_bytes != 0) {
      return format(
          "document {} holds {} bytes, not a multiple of the {}-byte token record (a "
          "4-byte centroid id, {} code bytes{})",
          d, length, token_bytes, f.n_codebooks, f.normalize ? ", a 2-byte norm" : "");
    }
    for (uint64_t t = 0; t < length / token_bytes; ++t) {
      uint32_t id;
      std::memcpy(&id, code_bytes.data() + begin + 4 * t, 4);
      if (id >= n_centroids) {
        return format("document {} token {} names centroid {} of {}", d, t, uint64_t(id),
                      n_centroids);
      }
    }
    if (f.normalize) {
      // The f16 norms close the group: all exponent bits set is an infinity or a NaN.
      const uint64_t n_tokens = length / token_bytes;
      const uint8_t* norms = code_bytes.data() + begin + n_tokens * (token_bytes - 2);
      for (uint64_t t = 0; t < n_tokens; ++t) {
        const uint16_t bits = uint16_t(norms[2 * t] | (norms[2 * t + 1] << 8));
        if ((bits & 0x7C00) == 0x7C00) {
          return format("document {} token {} has a non-finite norm ({})", d, t,
                        (bits & 0x3FF) != 0 ? "nan" : ((bits & 0x8000) ? "-inf" : "inf"));
        }
      }
    }
    return {};
  };
  const size_t bad_document =
      parallel_find_first(n_docs, 1024, [&](size_t d) { return !document_problem(d).empty(); });
  if (bad_document != n_docs) inconsistent(document_problem(bad_document));
}

void check_inverted_lists(const IndexFields& f, uint64_t n_centroids, uint64_t n_docs) {
  if (f.list_offsets.size() != n_centroids + 1) {
    inconsistent(format("inverted list offsets have {} entries, expected {}", f.list_offsets.size(),
                        n_centroids + 1));
  }
  check_offsets(f.list_offsets, f.inverted_lists.size(), "inverted list offsets");
  // Read through a const view, as the codes above.
  const std::span<const uint32_t> list_entries = std::as_const(f.inverted_lists);
  const size_t bad_entry = parallel_find_first(list_entries.size(), size_t(1) << 16,
                                               [&](size_t i) { return list_entries[i] >= n_docs; });
  if (bad_entry != list_entries.size()) {
    inconsistent(format("inverted list entry {} names document {} of {}", bad_entry,
                        uint64_t(list_entries[bad_entry]), n_docs));
  }
}

// The relations between the fields, then the index they make.
Orvanel checked_index(IndexFields& f) {
  HNSW hnsw = checked_graph(f);
  const uint64_t n_centroids = hnsw.n_nodes();
  MultiVecTwoLevelProductQuantizer quantizer = checked_quantizer(f, hnsw);
  check_documents(f, quantizer.output_dim(), n_centroids);
  check_inverted_lists(f, n_centroids, f.doc_offsets.size() - 1);
  return Orvanel{std::make_shared<const HNSW>(std::move(hnsw)),
                 InvertedLists(std::move(f.inverted_lists), std::move(f.list_offsets)),
                 DocumentStore(std::move(f.codes), std::move(f.doc_offsets),
                               SharedQuantizer(std::move(quantizer))),
                 f.max_doc_len, std::move(f.mean)};
}

// ---------------------------------------------------------------------------------------------
// The trailer.

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", v);
  return text;
}

struct Trailer {
  uint32_t version;
  uint32_t crc;
  uint64_t length;
};

Trailer decode_trailer(const uint8_t* bytes) {
  Trailer t;
  std::memcpy(&t.version, bytes + 8, 4);
  std::memcpy(&t.crc, bytes + 12, 4);
  std::memcpy(&t.length, bytes + 16, 8);
  return t;
}

[[noreturn]] void damaged_trailer(const std::string& what) {
  throw os_error("damaged checksum trailer: " + what + "; the file is damaged");
}

void check_crc(uint32_t recorded, uint32_t computed) {
  if (recorded != computed) {
    throw os_error(format(
        "checksum mismatch: the trailer records CRC32C {}, but the content has CRC32C {}; the "
        "file is damaged",
        hex32(recorded), hex32(computed)));
  }
}

// The trailer that ends a file of `size` bytes (its last 24 bytes, `tail`), or nothing when the
// file ends otherwise (written before trailers). Refuses a trailer that is there but damaged:
// the magic with a wrong length or version, or a wrong magic with the right length.
std::optional<Trailer> trailer_at_end(const uint8_t* tail, uint64_t size) {
  const Trailer t = decode_trailer(tail);
  const uint64_t before = size - kTrailerBytes;
  if (std::memcmp(tail, kTrailerMagic, 8) != 0) {
    if (t.length != before) return std::nullopt;
    std::string magic;
    for (size_t i = 0; i < 8; ++i) magic += format("{}", uint64_t(tail[i])) + (i < 7 ? " " : "");
    damaged_trailer(format("its magic reads the bytes {}, not ORVNLSUM", magic));
  }
  if (t.version != kTrailerVersion) {
    damaged_trailer(
        format("it has version {}, and this build reads version {}", t.version, kTrailerVersion));
  }
  if (t.length != before) {
    damaged_trailer(
        format("it records {} bytes of content, but {} bytes precede it", t.length, before));
  }
  return t;
}

void check_record_end(uint64_t record_end, uint64_t length) {
  if (record_end != length) {
    damaged_trailer(
        format("it records {} bytes of content, but the record ends after {}", length, record_end));
  }
}

// Checks what follows a record when no trailer ends the file: nothing, or bytes that are not a
// trailer (trailing bytes load, as they always did), or a trailer of exactly this record, whose
// checksum `content_crc()` gives; whatever follows a sound trailer is trailing bytes too.
// `after` holds up to 24 bytes that follow the record, which ends at `record_end`.
template <class ContentCrc>
void check_after_record(std::span<const uint8_t> after, uint64_t record_end,
                        const ContentCrc& content_crc) {
  if (after.empty() ||
      std::memcmp(after.data(), kTrailerMagic, std::min<size_t>(8, after.size())) != 0) {
    return;
  }
  if (after.size() < kTrailerBytes) {
    damaged_trailer(format("it is cut short ({} of its {} bytes)", after.size(), kTrailerBytes));
  }
  const Trailer t = decode_trailer(after.data());
  if (t.version != kTrailerVersion) {
    damaged_trailer(
        format("it has version {}, and this build reads version {}", t.version, kTrailerVersion));
  }
  check_record_end(record_end, t.length);
  check_crc(t.crc, content_crc());
}

// `crc`, the CRC32C of [0, from) of the file, extended over [from, to) read at their offsets.
uint32_t extend_by_reading(FileReader& file, uint32_t crc, uint64_t from, uint64_t to) {
  std::vector<uint8_t> block(size_t(4) << 20);
  for (uint64_t at = from; at < to;) {
    const size_t n = size_t(std::min<uint64_t>(block.size(), to - at));
    check(file.read_at(block.data(), n, at));
    crc = crc32c_extend_parallel(crc, block.data(), n);
    at += n;
  }
  return crc;
}

// The CRC32C of [0, length) of a file read in part: the reader's checksum of the bytes it handed
// out, extended by the rest.
uint32_t finish_checksum(FileReader& file, uint64_t length) {
  return extend_by_reading(file, file.checksum(), std::min(file.position(), length), length);
}

// A test build's switch for the benchmark of what the checksum costs:
// ORVANEL_TEST_SAVE_NO_TRAILER=1 saves as files were saved before trailers, with no checksum
// computed.
bool test_switch_no_trailer() {
#ifdef ORVANEL_TEST_HOOKS
  const char* value = std::getenv("ORVANEL_TEST_SAVE_NO_TRAILER");
  return value != nullptr && std::strcmp(value, "1") == 0;
#else
  return false;
#endif
}

}  // namespace

void write_to_file(const Orvanel& index, const std::string& path) {
  const bool trailer = !test_switch_no_trailer();
  replace_file(path, [&](int fd) {
    FieldEncoder out(fd, trailer);
    write_index(out, index);
    if (trailer) write_trailer(out);
    out.flush();
  });
}

Orvanel read_from_file(const std::string& path, bool mapped, bool verify) {
  int open_error = 0;
  std::optional<FileReader> file = FileReader::try_open(path, open_error);
  if (!file) fail_os(open_error);
  struct stat info;
  if (::fstat(file->descriptor(), &info) == 0 && S_ISDIR(info.st_mode)) fail_os(EISDIR);
  // Only a regular file has pages to map, and a size to find its trailer by; an empty one is
  // refused by the plain reader with the message any truncated file gets.
  const std::optional<uint64_t> size = file->remaining();
  std::optional<Trailer> trailer;
  if (verify && size && *size >= kTrailerBytes) {
    uint8_t tail[kTrailerBytes];
    check(file->read_at(tail, kTrailerBytes, *size - kTrailerBytes));
    trailer = trailer_at_end(tail, *size);
  }

  if (mapped && size && *size > 0) {
    auto mapping = std::make_shared<const FileMapping>(file->descriptor(), size_t(*size));
    // Every page is read before any field, as the plain reader's checksum precedes its checks.
    if (trailer)
      check_crc(trailer->crc, crc32c_extend_parallel(0, mapping->data(), trailer->length));
    MappedReader in(mapping);
    IndexFields f = read_fields(in);
    if (trailer) {
      check_record_end(in.position(), trailer->length);
    } else if (verify) {
      check_after_record(in.peek(kTrailerBytes), in.position(),
                         [&] { return crc32c_extend_parallel(0, mapping->data(), in.position()); });
    }
    return checked_index(f);
  }

  StreamReader in(*file);
  // A pipe's trailer, if any, follows the record: the checksum covers whatever the record holds.
  if (trailer) {
    file->start_checksum(trailer->length);
  } else if (verify && !size) {
    file->start_checksum(UINT64_MAX);
  }
  IndexFields f;
  try {
    f = read_fields(in);
  } catch (const Error&) {
    // Damage anywhere, also where it makes a field unreadable, is reported as damage.
    if (trailer) check_crc(trailer->crc, finish_checksum(*file, trailer->length));
    throw;
  }
  const uint64_t record_end = in.position();
  if (trailer) {
    check_crc(trailer->crc, finish_checksum(*file, trailer->length));
    check_record_end(record_end, trailer->length);
  } else if (verify) {
    // A pipe's checksum was kept while reading; a file's is computed only in the odd case of a
    // trailer that does not end it.
    const uint32_t crc = file->checksum();
    uint8_t after[kTrailerBytes];
    size_t got = 0;
    check(file->read_up_to(after, kTrailerBytes, got));
    check_after_record({after, got}, record_end,
                       [&] { return size ? extend_by_reading(*file, 0, 0, record_end) : crc; });
  }
  return checked_index(f);
}

}  // namespace orvanel
