/*
 * Tests the .npy readers by writing crafted files into a temporary directory, then comparing
 * either the values read or the exact ErrorKind and message thrown. The typed readers share one
 * header parser. Its framing, key and shape errors are checked apart from each reader's own checks
 * on dimensions, element size and short data. read_corpus is tested for how it joins its three
 * files into documents and for the order in which its consistency checks fire. read_f32_2d_npy
 * accepts a different header grammar and has its own message set, covered in the second half.
 * Reading from a fifo covers input with no size known up front.
 */
#include "io/npy_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "npy_files.hpp"
#include "testing/pipe_writer.hpp"
#include "support/errors.hpp"

namespace orvanel {
namespace {

using testing::le_bytes;
using testing::npy_bytes;
using testing::npy_dict;
using testing::PipeWriter;
using testing::TempDir;

// threw stays false on success. kind and message are filled only when an orvanel Error was caught.
struct Outcome {
  bool threw = false;
  ErrorKind kind = ErrorKind::runtime;
  std::string message;
};

// Only Error is caught. Any other exception leaves the call and fails the test through gtest,
// which keeps orvanel errors apart from everything else.
Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
    return {};
  } catch (const Error& e) {
    return {true, e.kind(), e.what()};
  }
}

// Kinds are compared through these names so that a mismatch prints readable text. The trailing
// return covers a value outside the enum.
const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::type: return "TypeError";
    case ErrorKind::value: return "ValueError";
    case ErrorKind::os: return "OSError";
    case ErrorKind::overflow: return "OverflowError";
    case ErrorKind::runtime: return "RuntimeError";
    case ErrorKind::memory: return "MemoryError";
  }
  return "?";
}

// ASSERT ends the check when nothing was thrown, so the kind and message are never compared
// against a default Outcome.
void expect_error(const Outcome& got, ErrorKind kind, const std::string& message,
                  const std::string& label) {
  ASSERT_TRUE(got.threw) << label << ": no error";
  EXPECT_EQ(kind_name(got.kind), std::string(kind_name(kind))) << label;
  EXPECT_EQ(got.message, message) << label;
}

// A valid 2 x 3 float16 file and variations of it.
const std::string F16_DATA = le_bytes<uint16_t>({0x3c00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600});
// The data always stays six 2-byte values (12 bytes). Varying only the shape therefore exercises
// the reader's own dimension and size checks.
std::string f16_file(std::string_view shape = "(2, 3)") {
  return npy_bytes(npy_dict("<f2", shape), F16_DATA);
}

// assignments4 calls read_assignments_npy with an expected length of 4.
enum class Reader { f16, token_ids, doclens, assignments4 };

void run_reader(Reader reader, const std::string& path) {
  switch (reader) {
    case Reader::f16: read_f16_npy(path); break;
    case Reader::token_ids: read_token_ids_npy(path); break;
    case Reader::doclens: read_doclens_npy(path); break;
    case Reader::assignments4: read_assignments_npy(path, 4); break;
  }
}

TEST(NpyReaderTest, EveryTypedReaderMessage) {
  std::string bad_magic = f16_file();
  // Byte 5 is the last letter of the magic string.
  bad_magic[5] = 'X';
  // 30 bytes end inside the dict, past the 10-byte version-1 prefix, so the body read comes up
  // short.
  const std::string header_cut = f16_file().substr(0, 30);
  // A version-2 length field of 0xffffffff with a much shorter body. It is expected to fail as a
  // short read of the body.
  const std::string absurd_len = std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff", 12) +
                                 npy_dict("<f2", "(2, 3)");
  // 0xff is not valid UTF-8. The expected message shows it as the replacement character, bytes EF
  // BF BD.
  const std::string invalid_utf8_descr = npy_bytes(npy_dict("<\xff" "2", "(2, 3)"), F16_DATA);
  // Eight bytes: enough for four 2-byte values, but too short for four 4-byte or 8-byte ones.
  const std::string i2_4 = le_bytes<int16_t>({1, 2, 3, 4});
  struct Case {
    const char* label;
    Reader reader;
    std::string bytes;
    ErrorKind kind;
    std::string message;
  };
  const ErrorKind os = ErrorKind::os, value = ErrorKind::value, runtime = ErrorKind::runtime;
  // The expected messages show that the typed parser looks up keys by their exact spelling. One
  // extra space, or a list as descr, means "not found". Shape digits go through a strict unsigned
  // parse, so "5L", "-2" and a lone "+" fail as invalid digits, with kind runtime. Short data is
  // an os error prefixed by the reader's name. A shape far beyond the file also fails as a short
  // read, and a byte count past 64 bits fails as an overflow.
  const Case cases[] = {
      // Header framing.
      {"empty file", Reader::f16, "", os, "npy header: failed to fill whole buffer"},
      {"bad magic", Reader::f16, bad_magic, value, "Not a NumPy file"},
      {"magic only", Reader::f16, "\x93NUMPY", os, "npy version: failed to fill whole buffer"},
      {"v1 length cut", Reader::f16, std::string("\x93NUMPY\x01\x00\x10", 9), os,
       "npy header len: failed to fill whole buffer"},
      {"v2 length cut", Reader::f16, std::string("\x93NUMPY\x02\x00\x10\x00\x00", 11), os,
       "npy header len: failed to fill whole buffer"},
      {"body cut", Reader::f16, header_cut, os, "npy header body: failed to fill whole buffer"},
      {"absurd header length", Reader::f16, absurd_len, os,
       "npy header body: failed to fill whole buffer"},
      // Header keys.
      {"fortran 1-D", Reader::token_ids,
       npy_bytes("{'descr': '<i8', 'fortran_order': True, 'shape': (3,), }", std::string(24, '\0')),
       value, "Fortran-order arrays not supported"},
      {"structured descr", Reader::f16,
       npy_bytes("{'descr': [('a', '<f2')], 'fortran_order': False, 'shape': (2,), }"), value,
       "'descr' not found in npy header"},
      {"two spaces before descr", Reader::f16,
       npy_bytes("{'descr':  '<f2', 'fortran_order': False, 'shape': (2, 3), }", F16_DATA), value,
       "'descr' not found in npy header"},
      {"two spaces before shape", Reader::f16,
       npy_bytes("{'descr': '<f2', 'fortran_order': False, 'shape':  (2, 3), }", F16_DATA), value,
       "'shape' not found in npy header"},
      {"descr without end quote", Reader::f16, npy_bytes("{'descr': '<f2"), value,
       "descr end quote not found"},
      {"big-endian", Reader::f16, npy_bytes(npy_dict(">f2", "(2, 3)"), F16_DATA), value,
       "Big-endian dtype not supported"},
      {"complex64", Reader::f16, npy_bytes(npy_dict("<c8", "(2, 3)"), F16_DATA), value,
       "Unrecognised dtype '<c8'"},
      {"three-character code", Reader::f16, npy_bytes(npy_dict("<f16", "(2, 3)"), F16_DATA), value,
       "Unrecognised dtype '<f16'"},
      {"invalid UTF-8 replaced", Reader::f16, invalid_utf8_descr, value,
       "Unrecognised dtype '<\xEF\xBF\xBD" "2'"},
      {"shape without ')'", Reader::f16, npy_bytes("{'descr': '<f2', 'shape': (2, 3"), value,
       "shape ')' not found"},
      {"shape 5L", Reader::f16, f16_file("(5L, 3)"), runtime,
       "shape parse: invalid digit found in string"},
      {"negative shape", Reader::f16, f16_file("(-2, 3)"), runtime,
       "shape parse: invalid digit found in string"},
      {"lone plus", Reader::f16, f16_file("(+, 3)"), runtime,
       "shape parse: invalid digit found in string"},
      {"shape beyond u64", Reader::f16, f16_file("(18446744073709551616, 3)"), runtime,
       "shape parse: number too large to fit in target type"},
      // Typed checks.
      {"f16 of 0 dims", Reader::f16, f16_file("()"), value, "Expected 2D array for token vectors"},
      {"f16 of 1 dim", Reader::f16, f16_file("(6,)"), value, "Expected 2D array for token vectors"},
      {"f16 given f4", Reader::f16, npy_bytes(npy_dict("<f4", "(2, 3)"), F16_DATA + F16_DATA),
       value, "Expected f16 (2-byte) dtype"},
      {"f16 data short", Reader::f16, f16_file().substr(0, f16_file().size() - 2), os,
       "read_f16_npy: failed to fill whole buffer"},
      {"f16 bytes overflow", Reader::f16, f16_file("(4294967296, 4294967296)"), value,
       "npy shape too large: byte count overflows"},
      {"f16 shape beyond file", Reader::f16, f16_file("(1099511627776, 1024)"), os,
       "read_f16_npy: failed to fill whole buffer"},
      {"ids 2-D", Reader::token_ids, npy_bytes(npy_dict("<i8", "(2, 2)")), value,
       "Expected 1D token-ID array"},
      {"ids 2-byte", Reader::token_ids, npy_bytes(npy_dict("<i2", "(4,)"), i2_4), value,
       "Unsupported token-ID elem size: 2"},
      {"ids short", Reader::token_ids, npy_bytes(npy_dict("<i4", "(4,)"), i2_4), os,
       "read_token_ids_npy: failed to fill whole buffer"},
      {"ids beyond file", Reader::token_ids, npy_bytes(npy_dict("<u8", "(2305843009213693951,)")),
       os, "read_token_ids_npy: failed to fill whole buffer"},
      {"doclens 2-D", Reader::doclens, npy_bytes(npy_dict("<i8", "(1, 1)")), value,
       "Expected 1D doclens array"},
      {"doclens 1-byte", Reader::doclens, npy_bytes(npy_dict("|u1", "(4,)"), "abcd"), value,
       "Unsupported doclens elem size: 1"},
      {"doclens short", Reader::doclens, npy_bytes(npy_dict("<i8", "(4,)"), i2_4), os,
       "read_doclens_npy: failed to fill whole buffer"},
      {"assignments 2-D", Reader::assignments4, npy_bytes(npy_dict("<i4", "(2, 2)"), i2_4 + i2_4),
       value, "assignments must be 1D"},
      {"assignments length", Reader::assignments4, npy_bytes(npy_dict("<i4", "(3,)"), i2_4),
       value, "assignments length 3 != n_tokens 4"},
      {"assignments 2-byte", Reader::assignments4, npy_bytes(npy_dict("<i2", "(4,)"), i2_4), value,
       "unsupported assignments dtype (elem_size=2)"},
      {"assignments 2-byte short", Reader::assignments4,
       npy_bytes(npy_dict("<i2", "(4,)"), i2_4.substr(0, 7)), os,
       "read_assignments_npy: failed to fill whole buffer"},
      {"assignments short", Reader::assignments4, npy_bytes(npy_dict("<u4", "(4,)"), i2_4), os,
       "read_assignments_npy: failed to fill whole buffer"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Every case rewrites the same file name, case.npy.
    const std::string path = dir.write("case.npy", c.bytes);
    expect_error(outcome_of([&] { run_reader(c.reader, path); }), c.kind, c.message, c.label);
  }
}

TEST(NpyReaderTest, OpenFailureNamesThePath) {
  TempDir dir;
  const std::string missing = dir.path("missing.npy");
  const std::string text = "No such file or directory (os error 2)";
  // The typed readers prefix the missing path to the system text.
  expect_error(outcome_of([&] { read_f16_npy(missing); }), ErrorKind::os, missing + ": " + text,
               "f16");
  expect_error(outcome_of([&] { read_assignments_npy(missing, 1); }), ErrorKind::os,
               missing + ": " + text, "assignments");
  // read_f32_2d_npy reports the same failure under its own name and "I/O error" instead of the
  // path.
  expect_error(outcome_of([&] { read_f32_2d_npy(missing); }), ErrorKind::os,
               "read_f32_2d_npy: I/O error: " + text, "centroids");
}

// Calls read_npy_header directly, to check the parsed shape and element size and where it leaves
// the reader.
TEST(NpyReaderTest, HeaderVariantsThatAreUnderstood) {
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<uint64_t> shape;
    uint64_t elem_size;
  };
  // These cases show the parser's latitude. It takes repeated byte-order prefixes and any major
  // version other than 1 with a 4-byte length. In the shape it takes whitespace, tabs, a leading
  // plus and a trailing comma. Keys may come in any order.
  const Case cases[] = {
      {"little-endian f2", npy_bytes(npy_dict("<f2", "(2, 3)")), {2, 3}, 2},
      {"native f2", npy_bytes(npy_dict("=f2", "(2, 3)")), {2, 3}, 2},
      {"byte-order-free u1", npy_bytes(npy_dict("|u1", "(5,)")), {5}, 1},
      {"several prefixes", npy_bytes(npy_dict("<|=<i8", "(1,)")), {1}, 8},
      {"bool", npy_bytes(npy_dict("b1", "(7,)")), {7}, 1},
      {"version 2", npy_bytes(npy_dict("<u4", "(3,)"), "", 2), {3}, 4},
      {"version 3", npy_bytes(npy_dict("<f8", "(3,)"), "", 3), {3}, 8},
      {"unknown major, 4-byte length", npy_bytes(npy_dict("<f8", "(3,)"), "", 7), {3}, 8},
      {"0-d", npy_bytes(npy_dict("<f4", "()")), {}, 4},
      {"spaces and plus", npy_bytes(npy_dict("<i2", "( +5 ,\t3 ,)")), {5, 3}, 2},
      {"any key order",
       npy_bytes("{'shape': (4,), 'fortran_order': False, 'descr': '<u8'}"), {4}, 8},
      {"long header", npy_bytes(npy_dict("<f2", "(2, 3)") + std::string(200, ' ')), {2, 3}, 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    FileReader reader = FileReader::open(dir.write("h.npy", c.bytes));
    const NpyHeader header = read_npy_header(reader);
    EXPECT_EQ(header.shape, c.shape) << c.label;
    EXPECT_EQ(header.elem_size, c.elem_size) << c.label;
    // The files hold no data: the data starts at the end of the file.
    EXPECT_EQ(header.data_offset, c.bytes.size()) << c.label;
    EXPECT_EQ(header.data_offset % 64, 0u) << c.label;
    // The reader is left at the first data byte, so the typed readers can continue straight into
    // the data.
    EXPECT_EQ(reader.position(), c.bytes.size()) << c.label;
  }
}

TEST(NpyReaderTest, ValuesAreTakenAsRawBitsAndWidened) {
  TempDir dir;
  // Any 2-byte kind is taken as binary16 bits; bytes after the data are ignored.
  const std::string int16 = le_bytes<int16_t>({0x3c00, -1, 0x7bff});
  const F16Matrix m =
      read_f16_npy(dir.write("v.npy", npy_bytes(npy_dict("<i2", "(1, 3)"), int16 + "xyz")));
  ASSERT_EQ(m.values.size(), 3u);
  EXPECT_EQ(m.dim, 3u);
  EXPECT_EQ(m.values[0].bits, 0x3c00);
  EXPECT_EQ(m.values[1].bits, 0xffff);
  EXPECT_EQ(m.values[2].bits, 0x7bff);

  // A (4, 0) shape needs no data bytes and yields dim 0 with no values.
  const F16Matrix empty = read_f16_npy(dir.write("e.npy", npy_bytes(npy_dict("<f2", "(4, 0)"))));
  EXPECT_EQ(empty.dim, 0u);
  EXPECT_TRUE(empty.values.empty());

  // A 4-byte float dtype is accepted for ids and returned as its bit pattern, not converted to an
  // integer value.
  EXPECT_EQ(read_token_ids_npy(dir.write(
                "f.npy", npy_bytes(npy_dict("<f4", "(2,)"), le_bytes<float>({1.0f, -0.0f})))),
            (std::vector<uint64_t>{0x3f800000u, 0x80000000u}));
  // 4-byte ids are zero-extended, so -1 becomes 4294967295. The trailing "!!" is ignored.
  EXPECT_EQ(read_token_ids_npy(dir.write(
                "i.npy", npy_bytes(npy_dict("<i4", "(3,)"), le_bytes<int32_t>({-1, 7, 0}) + "!!"))),
            (std::vector<uint64_t>{4294967295u, 7, 0}));
  // 8-byte ids are reinterpreted as unsigned, so -1 becomes the largest uint64_t.
  EXPECT_EQ(read_token_ids_npy(
                dir.write("l.npy", npy_bytes(npy_dict("<i8", "(1,)"), le_bytes<int64_t>({-1})))),
            (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}));
  const std::string int32 = le_bytes<int32_t>({-1, 3, 2147483647});
  // Doclens, unlike ids, are signed: a 4-byte -1 stays -1 after widening.
  EXPECT_EQ(read_doclens_npy(dir.write("d.npy", npy_bytes(npy_dict("<i4", "(3,)"), int32))),
            (std::vector<int64_t>{-1, 3, 2147483647}));
  EXPECT_EQ(read_doclens_npy(dir.write(
                "d8.npy", npy_bytes(npy_dict("<i8", "(2,)"), le_bytes<int64_t>({-5, 1LL << 40})))),
            (std::vector<int64_t>{-5, 1LL << 40}));
  // Assignments widen like ids, by zero-extension. The second argument is the length the file must
  // have.
  EXPECT_EQ(read_assignments_npy(dir.write("a.npy", npy_bytes(npy_dict("<i4", "(4,)"),
                                                              le_bytes<int32_t>({-1, 0, 1, 2}))),
                                 4),
            (std::vector<uint64_t>{4294967295u, 0, 1, 2}));
  const std::string u64 = le_bytes<uint64_t>({9, 3});
  // 8-byte assignments pass through unchanged, here with an expected length of 2.
  EXPECT_EQ(read_assignments_npy(dir.write("a8.npy", npy_bytes(npy_dict("<u8", "(2,)"), u64)), 2),
            (std::vector<uint64_t>{9, 3}));
}

// A pipe has no size to check against up front: the data is read in growing steps.
TEST(NpyReaderTest, ReadsFromAPipe) {
  TempDir dir;
  const std::string fifo = dir.path("pipe.npy");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<int32_t> ids(400000);
  // Starting at -3 gives negative values, so zero-extension is checked in the pipe path too.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t(i) - 3;
  const std::string data(reinterpret_cast<const char*>(ids.data()), ids.size() * 4);
  const std::string full = npy_bytes(npy_dict("<i4", "(400000,)"), data);
  for (const bool truncated : {false, true}) {
    // Dropping 5 bytes removes the last id and one byte of the one before it, so the data read
    // fails as short.
    const std::string bytes = truncated ? full.substr(0, full.size() - 5) : full;
    std::optional<PipeWriter> writer(std::in_place, fifo, bytes);
    const Outcome got = outcome_of([&] {
      const std::vector<uint64_t> read = read_token_ids_npy(fifo);
      // An ASSERT failure inside the lambda only returns from the lambda. gtest still records the
      // failure.
      ASSERT_EQ(read.size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(read[i], uint64_t(uint32_t(ids[i])));
    });
    // Destroying the writer after each read, whether the read passed or failed, ends it before the
    // next iteration reuses the fifo.
    writer.reset();
    if (truncated) {
      expect_error(got, ErrorKind::os, "read_token_ids_npy: failed to fill whole buffer", "pipe");
    } else {
      EXPECT_FALSE(got.threw) << got.message;
    }
  }
}

// Each TEST_F gets a fresh fixture, so every test has its own directory and three valid files.
class CorpusTest : public ::testing::Test {
 protected:
  TempDir dir_;  // first: the members below write into it
  // 5 tokens of dimension 2 in documents of 2, 0 and 3 tokens.
  std::string vectors_ = dir_.write(
      "vectors.npy", npy_bytes(npy_dict("<f2", "(5, 2)"),
                               le_bytes<uint16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})));
  std::string ids_ = dir_.write(
      "ids.npy", npy_bytes(npy_dict("<i4", "(5,)"), le_bytes<int32_t>({3, 1, 3, -1, 0})));
  std::string doclens_ = dir_.write(
      "doclens.npy", npy_bytes(npy_dict("<i8", "(3,)"), le_bytes<int64_t>({2, 0, 3})));
};

TEST_F(CorpusTest, AssemblesDocuments) {
  const Corpus corpus = read_corpus(vectors_, ids_, doclens_);
  // The -1 id comes back zero-extended, as 4294967295.
  EXPECT_EQ(corpus.token_ids, (std::vector<uint64_t>{3, 1, 3, 4294967295u, 0}));
  // Offsets count f16 values, not tokens. With doclens 2, 0, 3 and dim 2 they are 0, 2*2=4, 4+0=4,
  // 4+3*2=10.
  EXPECT_EQ(corpus.dataset.offsets(), (std::vector<uint64_t>{0, 4, 4, 10}));
  EXPECT_EQ(corpus.dataset.encoder().output_dim(), 2u);
  ASSERT_EQ(corpus.dataset.n_groups(), 3u);
  EXPECT_EQ(corpus.dataset.get(1).size(), 0u);
  EXPECT_EQ(corpus.dataset.get(2).size(), 3u);
  // Index 9 is the last value of the last document.
  EXPECT_EQ(corpus.dataset.data()[9].bits, 10);
}

TEST_F(CorpusTest, RefusesInconsistentFiles) {
  const std::string missing = dir_.path("missing.npy");
  const std::string short_ids =
      dir_.write("ids4.npy", npy_bytes(npy_dict("<i8", "(4,)"), le_bytes<int64_t>({1, 2, 3, 4})));
  // Only writes a file under the given name; the name keeps the purpose of each case's third path
  // visible.
  const auto doclens = [&](const std::string& name, const std::string& bytes) {
    return dir_.write(name, bytes);
  };
  struct Case {
    const char* label;
    std::string vectors, ids, doclens;
    ErrorKind kind;
    std::string message;
  };
  // These cases show the order of checks. The vectors path is opened first, so the missing path is
  // reported for vectors. Ids length is compared before doclens is opened, which is why the
  // missing doclens path is never reported. The sum of doclens is checked before any length is
  // found negative, and it is not held to 64 bits: 4 * 2^62 + 5 prints as 2^64 + 5 =
  // 18446744073709551621. -9 + 2 prints as -7.
  const Case cases[] = {
      {"vectors missing first", missing, missing, missing, ErrorKind::os,
       missing + ": No such file or directory (os error 2)"},
      {"no columns", dir_.write("v0.npy", npy_bytes(npy_dict("<f2", "(5, 0)"))), ids_, doclens_,
       ErrorKind::value, "vectors must have at least one column"},
      {"ids before doclens", vectors_, short_ids, missing, ErrorKind::value,
       "token_ids length (4) != n_tokens (5)"},
      {"sum one short", vectors_, ids_,
       doclens("s.npy", npy_bytes(npy_dict("<i4", "(2,)"), le_bytes<int32_t>({2, 2}))),
       ErrorKind::value, "sum(doclens)=4 != n_tokens=5"},
      {"negative length", vectors_, ids_,
       doclens("n.npy", npy_bytes(npy_dict("<i4", "(2,)"), le_bytes<int32_t>({-1, 6}))),
       ErrorKind::value, "doclens must be non-negative"},
      // The sum is checked first, over the signed lengths.
      {"negative length, sum short", vectors_, ids_,
       doclens("ns.npy", npy_bytes(npy_dict("<i4", "(2,)"), le_bytes<int32_t>({-1, 5}))),
       ErrorKind::value, "sum(doclens)=4 != n_tokens=5"},
      {"negative sum", vectors_, ids_,
       doclens("nn.npy", npy_bytes(npy_dict("<i8", "(2,)"), le_bytes<int64_t>({-9, 2}))),
       ErrorKind::value, "sum(doclens)=-7 != n_tokens=5"},
      {"sum beyond 64 bits", vectors_, ids_,
       doclens("b.npy",
               npy_bytes(npy_dict("<i8", "(5,)"),
                         le_bytes<int64_t>({1LL << 62, 1LL << 62, 1LL << 62, 1LL << 62, 5}))),
       ErrorKind::value, "sum(doclens)=18446744073709551621 != n_tokens=5"},
  };
  for (const Case& c : cases) {
    expect_error(outcome_of([&] { read_corpus(c.vectors, c.ids, c.doclens); }), c.kind, c.message,
                 c.label);
  }
}

// ---------------------------------------------------------------------------------------------
// Centroid files.

const std::string F32_DATA = le_bytes<float>({1, 2, 3, 4, 5, 6});

// The caller supplies the whole dict, so nonstandard header spellings can be written.
std::string f32_file(std::string_view dict, std::string_view data = F32_DATA, int major = 1) {
  return npy_bytes(dict, data, major);
}

// Reverses the bytes within each 4-byte group. Trailing bytes short of a full group are left as
// they are.
std::string big_endian(const std::string& little) {
  std::string out = little;
  for (size_t i = 0; i + 4 <= out.size(); i += 4) {
    std::swap(out[i], out[i + 3]);
    std::swap(out[i + 1], out[i + 2]);
  }
  return out;
}

TEST(NpyF32ReaderTest, ReadsRowMajorValues) {
  struct Case {
    const char* label;
    std::string bytes;
    uint64_t rows, cols;
  };
  // The Fortran case stores the values column by column (1, 4, 2, 5, 3, 6) and expects them back
  // row by row, and the big-endian case expects byte-swapped values. The free spelling has double
  // quotes, spaces around the colon and trailing commas, and is still accepted.
  const Case cases[] = {
      {"little-endian", f32_file(npy_dict("<f4", "(2, 3)")), 2, 3},
      {"big-endian", f32_file(npy_dict(">f4", "(2, 3)"), big_endian(F32_DATA)), 2, 3},
      {"fortran order",
       f32_file("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3)}",
                le_bytes<float>({1, 4, 2, 5, 3, 6})),
       2, 3},
      {"version 2", f32_file(npy_dict("<f4", "(3, 2)"), F32_DATA, 2), 3, 2},
      {"version 3", f32_file(npy_dict("<f4", "(6, 1)"), F32_DATA, 3), 6, 1},
      {"free spelling",
       f32_file("{ \"shape\" : (2,3,) ,'fortran_order':False,'descr':'<f4',}"), 2, 3},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const F32Matrix m = read_f32_2d_npy(dir.write("c.npy", c.bytes));
    EXPECT_EQ(m.rows, c.rows) << c.label;
    EXPECT_EQ(m.cols, c.cols) << c.label;
    EXPECT_EQ(m.values, (std::vector<float>{1, 2, 3, 4, 5, 6})) << c.label;
  }
  const F32Matrix empty =
      read_f32_2d_npy(dir.write("z.npy", f32_file(npy_dict("<f4", "(0, 3)"), "")));
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 3u);
  EXPECT_TRUE(empty.values.empty());
}

TEST(NpyF32ReaderTest, EveryMessage) {
  const std::string p = "read_f32_2d_npy: ";
  const std::string h = p + "error parsing header: ";
  std::string bad_magic = f32_file(npy_dict("<f4", "(2, 3)"));
  bad_magic[1] = 'n';
  std::string v4 = bad_magic, v11 = bad_magic;
  // Both copies get the magic back, then one gets major 4 and the other minor 1, giving versions
  // 4.0 and 1.1.
  v4[1] = v11[1] = 'N';
  v4[6] = 4;
  v11[7] = 1;
  std::string no_newline = f32_file(npy_dict("<f4", "(2, 3)"));
  // The header's final newline becomes a space, so the header no longer ends in a newline.
  no_newline[no_newline.find('\n')] = ' ';
  const std::string ok_dict = npy_dict("<f4", "(2, 3)");
  struct Case {
    const char* label;
    std::string bytes;
    std::string message;
    bool prefix_only = false;
  };
  // Every failure of this reader is kind os. UTF-8 is refused in versions 1 and 2 and accepted in
  // version 3, where an unknown key is shown escaped. "{'descr': '" is 11 characters, so the 0xff
  // sits at index 11. Shape values are reprinted, so 2.5 appears as 2.5e0. A 1-D file with short
  // data reports EOF, so the data length is checked before the dimension count.
  const Case cases[] = {
      {"bad magic", bad_magic, h + "start does not match magic string"},
      {"cut magic", "\x93NUM", p + "I/O error: failed to fill whole buffer"},
      {"version 4.0", v4, h + "unknown version number: 4.0"},
      {"version 1.1", v11, h + "unknown version number: 1.1"},
      {"cut header", f32_file(ok_dict).substr(0, 40), p + "I/O error: failed to fill whole buffer"},
      {"no newline", no_newline, h + "newline missing at end of header"},
      {"non-ASCII in version 1", f32_file("{'descr': '<f4', 'caf\xc3\xa9': 1}"),
       h + "non-ascii in array format string; this is not supported in .npy format versions 1.0 "
           "and 2.0"},
      {"invalid UTF-8 in version 3", f32_file("{'descr': '\xff'}", F32_DATA, 3),
       h + "error parsing array format string as UTF-8: invalid utf-8 sequence of 1 bytes from "
           "index 11"},
      {"UTF-8 key in version 3", f32_file("{'caf\xc3\xa9': 1}", F32_DATA, 3),
       h + "unknown key: 'caf\\xe9'"},
      {"unclosed dict", f32_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3)"),
       h + "error parsing metadata dict: ", true},
      {"one-element tuple without comma", f32_file(npy_dict("<f4", "(6)")),
       h + "error parsing metadata dict: ", true},
      {"not a dict", f32_file("[1, 2]"), h + "metadata is not a dict: [1, 2]"},
      {"unknown key",
       f32_file("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), 'x': None}"),
       h + "unknown key: 'x'"},
      {"missing key", f32_file("{'descr': '<f4', 'shape': (2, 3)}"),
       h + "missing key: fortran_order"},
      {"fortran not bool", f32_file("{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 3)}"),
       h + "illegal value for key fortran_order: 0"},
      {"negative dim", f32_file(npy_dict("<f4", "(2, -3)")),
       h + "illegal value for key shape: (2, -3)"},
      {"shape list", f32_file(npy_dict("<f4", "[2, 3]")),
       h + "illegal value for key shape: [2, 3]"},
      {"float dim", f32_file(npy_dict("<f4", "(2.5,)")),
       h + "illegal value for key shape: (2.5e0,)"},
      {"element count overflow", f32_file(npy_dict("<f4", "(4294967296, 4294967296)")),
       p + "overflow computing length from shape"},
      {"byte count overflow", f32_file(npy_dict("<f4", "(2305843009213693952,)")),
       p + "overflow computing length from shape"},
      {"f8", f32_file(npy_dict("<f8", "(2, 3)")), p + "incorrect descriptor ('<f8') for this type"},
      {"native order", f32_file(npy_dict("=f4", "(2, 3)")),
       p + "incorrect descriptor ('=f4') for this type"},
      {"structured", f32_file("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (6,)}"),
       p + "incorrect descriptor ([('a', '<f4')]) for this type"},
      {"data short", f32_file(ok_dict, F32_DATA.substr(0, 20)),
       p + "reached EOF before reading all data"},
      {"shape beyond file", f32_file(npy_dict("<f4", "(1099511627776, 2)")),
       p + "reached EOF before reading all data"},
      {"data short before ndim", f32_file(npy_dict("<f4", "(6,)"), F32_DATA.substr(0, 20)),
       p + "reached EOF before reading all data"},
      {"extra bytes", f32_file(ok_dict, F32_DATA + "abc"), p + "file had 3 extra bytes before EOF"},
      {"1-D", f32_file(npy_dict("<f4", "(6,)")),
       p + "ndim 1 of array did not match Dimension type with NDIM = Some(2)"},
      {"3-D", f32_file(npy_dict("<f4", "(1, 2, 3)")),
       p + "ndim 3 of array did not match Dimension type with NDIM = Some(2)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const Outcome got = outcome_of([&] { read_f32_2d_npy(dir.write("c.npy", c.bytes)); });
    // The text after the prefix comes from the dict parser. Only the prefix is compared, and
    // something must follow it.
    if (c.prefix_only) {
      ASSERT_TRUE(got.threw) << c.label;
      EXPECT_EQ(got.kind, ErrorKind::os) << c.label;
      EXPECT_EQ(got.message.substr(0, c.message.size()), c.message)
          << c.label << ": " << got.message;
      EXPECT_GT(got.message.size(), c.message.size()) << c.label;
    } else {
      expect_error(got, ErrorKind::os, c.message, c.label);
    }
  }
}

}  // namespace
}  // namespace orvanel
