#include "orvanel/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "io/file_reader.hpp"
#include "io/file_writer.hpp"
#include "quantization/pq.hpp"
#include "support/errors.hpp"
#include "support/packed_array.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"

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
  explicit FieldEncoder(int fd) : out_(fd) {}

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

  out.sequence(index.inverted_lists);
  out.sequence(index.offsets);

  out.sequence(index.residuals.data());
  out.sequence(index.residuals.offsets());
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
  out.flush();
}

// The permission bits a newly created file would get: 0666 less the process umask, read from
// /proc so that the umask is never changed (umask() would race with other threads).
mode_t new_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (a deferred write error may surface only here).
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail_os(errno);
  }

 private:
  int fd_;
};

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

template <class Reader>
IndexFields read_fields(Reader& in) {
  IndexFields f;
  // The centroid graph.
  const uint64_t n_levels = in.u64();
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

HNSW checked_graph(IndexFields& f) {
  HNSW hnsw(std::move(f.levels), std::move(f.upper_ids_mapping),
            dense_dataset(std::move(f.node_vectors), "centroid graph vectors"), f.m, f.entry_point);
  try {
    hnsw.validate();
  } catch (const Error& e) {
    inconsistent(format("centroid graph: {}", e.what()));
  }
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
  std::vector<Codebook> codebooks;
  for (DenseFields<float>& fields : f.codebook_fields) {
    codebooks.push_back(dense_dataset(std::move(fields), "PQ codebook"));
  }
  const std::string codebook_problem = pq_codebooks_problem(codebooks, dsub);
  if (!codebook_problem.empty()) inconsistent(codebook_problem);
  if (f.mean && f.mean->size() != token_dim) {
    inconsistent(format("dataset mean has {} values, expected {}", f.mean->size(), token_dim));
  }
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

template <class Reader>
Orvanel read_index(Reader& in) {
  IndexFields f = read_fields(in);
  HNSW hnsw = checked_graph(f);
  const uint64_t n_centroids = hnsw.n_nodes();
  MultiVecTwoLevelProductQuantizer quantizer = checked_quantizer(f, hnsw);
  check_documents(f, quantizer.output_dim(), n_centroids);
  check_inverted_lists(f, n_centroids, f.doc_offsets.size() - 1);
  return Orvanel{std::make_shared<const HNSW>(std::move(hnsw)),
                 std::move(f.inverted_lists),
                 std::move(f.list_offsets),
                 DocumentStore(std::move(f.codes), std::move(f.doc_offsets),
                               SharedQuantizer(std::move(quantizer))),
                 f.max_doc_len,
                 std::move(f.mean)};
}

// The file a save writes: the path with every symbolic link followed, as opening it for writing
// would. A link whose target is missing names the file to create; the link itself stays.
std::string file_to_replace(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (hops == 40) fail_os(ELOOP);  // the system's own limit on links followed
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) fail_os(errno);
    if (size_t(length) == target.size()) fail_os(ENAMETOOLONG);
    target.resize(size_t(length));
    // A relative target is relative to the directory holding the link.
    const size_t slash = current.rfind('/');
    current = target.front() == '/' || slash == std::string::npos
                  ? target
                  : current.substr(0, slash + 1) + target;
  }
}

// ".{name}.tmp-XXXXXX" beside the target, with the name shortened so that the whole stays within
// the directory's limit on name length: any name the target may have gets a temporary.
std::string temporary_template(const std::string& directory, const std::string& name) {
  constexpr size_t kAdded = 12;  // "." and ".tmp-XXXXXX"
  const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  const size_t name_max = limit > long(kAdded) ? size_t(limit) : NAME_MAX;
  std::string pattern = ".";
  pattern.append(name, 0, name_max - kAdded);
  pattern += ".tmp-XXXXXX";
  return pattern;
}

// Gives the unnamed file `fd` the name `to`; returns 0 or linkat's errno.
int link_unnamed(int fd, const std::string& to) {
  if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // AT_EMPTY_PATH needs a capability most processes lack; the descriptor's entry in /proc
  // names the same file to anyone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// A name beside the target made from `pattern` (ending in six X) that no file has yet.
std::string unused_name(const std::string& pattern) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string name = pattern;
  for (size_t i = name.size() - 6; i < name.size(); ++i) name[i] = kLetters[random() % 62];
  return name;
}

// Writes the index into an unnamed file in `directory` and gives it the name `path` once it is
// complete and on disk: a crash before that leaves nothing behind (the system frees the file).
// Returns false, having written nothing, where the directory cannot hold unnamed files.
bool write_unnamed(const Orvanel& index, const std::string& directory, const std::string& path,
                   const std::string& pattern, mode_t mode, bool exists) {
  // Without /proc such a file could not be linked in by an ordinary process.
  if (::access("/proc/self/fd", F_OK) != 0) return false;
  FileDescriptor file(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    // Kernels without unnamed files take the flag for a directory open; some file systems
    // refuse it.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    fail_os(errno);
  }
  if (::fchmod(file.get(), mode) != 0) fail_os(errno);
  FieldEncoder out(file.get());
  write_index(out, index);
  if (::fsync(file.get()) != 0) fail_os(errno);

  if (!exists) {
    // A new file gets its name in one step.
    const int error = link_unnamed(file.get(), path);
    if (error == 0) return true;
    if (error != EEXIST) fail_os(error);
    // Created meanwhile: replaced like an existing file.
  }
  // A link cannot replace a file, so the complete file is named beside the target and renamed
  // over it: only a crash between these two calls can leave the temporary behind.
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = unused_name(pattern);
    const int error = link_unnamed(file.get(), temporary);
    if (error == 0) break;
    if (error != EEXIST || attempt == 100) fail_os(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail_os(error);
  }
  return true;
}

// The same through a named temporary file, removed on every failure.
void write_named(const Orvanel& index, const std::string& path, const std::string& pattern,
                 mode_t mode) {
  std::string temporary = pattern;
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) fail_os(errno);
  try {
    if (::fchmod(file.get(), mode) != 0) fail_os(errno);
    FieldEncoder out(file.get());
    write_index(out, index);
    if (::fsync(file.get()) != 0) fail_os(errno);
    file.close();
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail_os(errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace

void write_to_file(const Orvanel& index, const std::string& requested_path) {
  // The index is complete and on disk before it takes the target's name: a failure at any point
  // leaves an existing index untouched.
  if (requested_path.empty()) fail_os(ENOENT);
  const std::string path = file_to_replace(requested_path);
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  // Paths that opening for writing would refuse fail before the whole index is written.
  mode_t mode = new_file_mode();
  struct stat existing;
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) fail_os(EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device, pipe or socket is a destination, not a file to replace: renaming over it would
    // put a regular file in its place. The index is written to it as it is.
    FileDescriptor target(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (target.get() < 0) fail_os(errno);
    FieldEncoder out(target.get());
    write_index(out, index);
    target.close();
    return;
  }
  if (exists && S_ISREG(existing.st_mode)) {
    // Replacing the file must not get round its permissions: a file this process could not
    // open for writing is refused with the error that opening it would give.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) fail_os(errno);
    mode = existing.st_mode & 07777;
  }

  const std::string pattern = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) +
                              temporary_template(directory, name);
  if (!write_unnamed(index, directory, path, pattern, mode, exists)) {
    write_named(index, path, pattern, mode);
  }
  // Makes the new name itself durable. Some file systems cannot sync a directory; the index is
  // complete either way.
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) {
    fail_os(errno);
  }
}

Orvanel read_from_file(const std::string& path, bool mapped) {
  int open_error = 0;
  std::optional<FileReader> file = FileReader::try_open(path, open_error);
  if (!file) fail_os(open_error);
  struct stat info;
  if (::fstat(file->descriptor(), &info) == 0 && S_ISDIR(info.st_mode)) fail_os(EISDIR);
  // Only a regular file has pages to map; an empty one is refused by the plain reader with the
  // message any truncated file gets.
  const std::optional<uint64_t> size = file->remaining();
  if (mapped && size && *size > 0) {
    MappedReader in(std::make_shared<const FileMapping>(file->descriptor(), size_t(*size)));
    return read_index(in);
  }
  StreamReader in(*file);
  return read_index(in);
}

}  // namespace orvanel
