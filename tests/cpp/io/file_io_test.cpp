#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/crc32c.hpp"
#include "io/file_reader.hpp"
#include "io/file_writer.hpp"
#include "io/npy_files.hpp"
#include "support/parallel.hpp"
#include "testing/pipe_writer.hpp"

namespace orvanel {
namespace {

using testing::PipeWriter;
using testing::TempDir;

// Bytes that differ at every offset within a large span, so a chunk read from the wrong offset
// shows.
std::string pattern_bytes(size_t n) {
  std::string bytes(n, '\0');
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = char(state);
  }
  return bytes;
}

// Where `got` first differs from bytes[at, at + got.size()), or got.size() when nowhere. Large
// strings are compared through it: gtest would print them whole.
size_t first_difference(std::string_view got, const std::string& bytes, size_t at) {
  size_t i = 0;
  while (i < got.size() && at + i < bytes.size() && got[i] == bytes[at + i]) ++i;
  return i;
}

// One sequence of reads covering every path of the reader: a small read that fills the buffer,
// a read larger than the buffer, one large enough to be split among threads on a regular file
// (starting with buffered bytes, then at an odd file offset), a skip, a container filled in
// place, and the rest. A regular file and a pipe must give the same bytes at the same positions.
TEST(FileReaderTest, FilesAndPipesReadTheSameBytes) {
  const size_t large = FileReader::PARALLEL_BYTES + 3 * FileReader::PARALLEL_CHUNK / 2 + 5;
  const std::string bytes =
      pattern_bytes(13 + (3 * FileReader::BUFFER_SIZE + 7) + 5 + large + 100 + 4000 + 777);
  TempDir dir;
  const std::string file = dir.write("data", bytes);
  const std::string fifo = dir.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ThreadPool pool(3);  // several threads even on a one-core machine
  PoolScope scope(pool);

  // The checksum of the bytes handed out below a limit: inside a chunk of the parallel read, or
  // beyond everything.
  const uint64_t limits[] = {13 + (3 * FileReader::BUFFER_SIZE + 7) + 5 + large / 2 + 3,
                             UINT64_MAX};
  for (const bool piped : {false, true})
    for (const uint64_t limit : limits) {
      SCOPED_TRACE(piped ? "pipe" : "file");
      std::optional<PipeWriter> writer;
      if (piped) writer.emplace(fifo, bytes);
      FileReader reader = FileReader::open(piped ? fifo : file);
      reader.start_checksum(limit);
      EXPECT_EQ(reader.remaining().has_value(), !piped);
      size_t at = 0;
      const auto expect_read = [&](size_t n) {
        std::string got(n, '\0');
        ASSERT_TRUE(reader.read_exact(got.data(), n).ok());
        ASSERT_EQ(first_difference(got, bytes, at), n) << "read of " << n << " at " << at;
        at += n;
        EXPECT_EQ(reader.position(), at);
      };
      expect_read(13);
      expect_read(3 * FileReader::BUFFER_SIZE + 7);
      expect_read(5);
      expect_read(large);
      ASSERT_TRUE(reader.skip_exact(100).ok());
      at += 100;
      std::vector<uint32_t> words;
      ASSERT_TRUE(reader.read_into(words, 1000, 4000).ok());
      ASSERT_EQ(words.size(), 1000u);
      EXPECT_EQ(first_difference({reinterpret_cast<const char*>(words.data()), 4000}, bytes, at),
                4000u);
      at += 4000;
      if (!piped) {
        EXPECT_EQ(reader.remaining(), std::optional<uint64_t>(bytes.size() - at));
      }
      uint64_t rest = 0;
      ASSERT_TRUE(reader.skip_to_end(rest).ok());
      EXPECT_EQ(rest, 777u);
      EXPECT_EQ(reader.checksum(), crc32c(bytes.data(), std::min<uint64_t>(limit, bytes.size())));
    }
}

// Too few bytes is the same failure on every path, including a file that shrinks after it was
// opened (its size was taken at open) under a read split among threads.
TEST(FileReaderTest, TooFewBytesIsAPrematureEnd) {
  const std::string bytes = pattern_bytes(FileReader::PARALLEL_BYTES + 10);
  TempDir dir;
  const std::string file = dir.path("data");
  const std::string fifo = dir.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* label;
    std::string bytes;
    bool piped;
    bool shrink;
    size_t read;
  };
  const Case cases[] = {
      {"file", "abc", false, false, 4},
      {"file, read split among threads", bytes, false, false, bytes.size() + 1},
      {"file shrunk after open", bytes, false, true, bytes.size()},
      {"pipe", bytes, true, false, bytes.size() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.piped) dir.write("data", c.bytes);
    std::optional<PipeWriter> writer;
    if (c.piped) writer.emplace(fifo, c.bytes);
    FileReader reader = FileReader::open(c.piped ? fifo : file);
    if (c.shrink) {
      ASSERT_EQ(::truncate(file.c_str(), off_t(bytes.size() / 2)), 0);
    }
    std::string got(c.read, '\0');
    const IoStatus status = reader.read_exact(got.data(), got.size());
    EXPECT_EQ(status.code, IoStatus::Code::eof);
    EXPECT_EQ(status.message, "failed to fill whole buffer");
  }

  // A file too short for a container is refused before the container is allocated: a count
  // no memory could hold would otherwise throw bad_alloc.
  FileReader reader = FileReader::open(dir.write("short", "abc"));
  std::vector<uint64_t> huge;
  EXPECT_EQ(reader.read_into(huge, uint64_t(1) << 60, uint64_t(1) << 63).code, IoStatus::Code::eof);
  EXPECT_TRUE(huge.empty());
}

TEST(FileReaderTest, SystemFailuresCarryTheSystemText) {
  TempDir dir;
  int error_code = 0;
  EXPECT_FALSE(FileReader::try_open(dir.path("missing"), error_code));
  EXPECT_EQ(error_code, ENOENT);
  FileReader reader = FileReader::open(dir.path(""));  // a directory opens, but cannot be read
  char byte;
  const IoStatus status = reader.read_exact(&byte, 1);
  EXPECT_EQ(status.code, IoStatus::Code::os);
  EXPECT_EQ(status.message, "Is a directory (os error 21)");
}

// Writes of every size, buffered or straight through, land in order; a failure carries the
// system's text.
TEST(FileWriterTest, WritesLandInOrder) {
  const std::string bytes = pattern_bytes(3 * FileWriter::BUFFER_SIZE + 11);
  const size_t sizes[] = {1,
                          7,
                          FileWriter::BUFFER_SIZE - 3,
                          5,
                          FileWriter::BUFFER_SIZE,
                          0,
                          2 * FileWriter::BUFFER_SIZE / 3};
  TempDir dir;
  const std::string path = dir.path("out");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  size_t at = 0;
  {
    FileWriter writer(fd);
    for (const size_t n : sizes) {
      ASSERT_TRUE(writer.write(bytes.data() + at, n).ok());
      at += n;
    }
    ASSERT_TRUE(writer.write(bytes.data() + at, bytes.size() - at).ok());
    EXPECT_EQ(writer.checksum(), crc32c(bytes.data(), bytes.size()));  // some still buffered
    ASSERT_TRUE(writer.flush().ok());
    EXPECT_EQ(writer.checksum(), crc32c(bytes.data(), bytes.size()));
    EXPECT_EQ(writer.bytes_written(), bytes.size());
  }
  ::close(fd);
  FileReader reader = FileReader::open(path);
  std::string got(bytes.size(), '\0');
  ASSERT_TRUE(reader.read_exact(got.data(), got.size()).ok());
  EXPECT_EQ(first_difference(got, bytes, 0), bytes.size());
  uint64_t rest = 0;
  ASSERT_TRUE(reader.skip_to_end(rest).ok());
  EXPECT_EQ(rest, 0u);

  const int read_only = ::open(path.c_str(), O_RDONLY);
  FileWriter refused(read_only);
  EXPECT_TRUE(refused.write("x", 1).ok());  // still buffered
  const IoStatus status = refused.flush();
  EXPECT_EQ(status.code, IoStatus::Code::os);
  EXPECT_EQ(status.message, "Bad file descriptor (os error 9)");
  ::close(read_only);
}

}  // namespace
}  // namespace orvanel
