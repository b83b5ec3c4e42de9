#include "io/replace_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "support/errors.hpp"
#include "testing/temp_dir.hpp"

namespace orvanel {
namespace {

std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const testing::TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path(""))) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

ContentWriter writing(const std::string& text) {
  return [text](int fd) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); };
}

// Both kinds of temporary (unnamed where the directory allows, named as on file systems without
// unnamed files, forced by the test switch): a new target and a replaced one hold exactly what
// was written, a link is followed, a failed writer leaves the old contents, and a replacement
// removes the target's unlocked temporaries but not a locked one nor another target's.
TEST(ReplaceFileTest, ReplacesWholeAndClearsOnlyAbandonedTemporaries) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
    if (named) {
      ::setenv("ORVANEL_TEST_SAVE_NAMED", "1", 1);
    } else {
      ::unsetenv("ORVANEL_TEST_SAVE_NAMED");
    }
    testing::TempDir dir;
    const std::string target = dir.path("index");
    replace_file(target, writing("first"));
    EXPECT_EQ(contents_of(target), "first");
    replace_file(target, writing("second, longer"));
    EXPECT_EQ(contents_of(target), "second, longer");

    std::filesystem::create_symlink("index", dir.path("link"));
    replace_file(dir.path("link"), writing("through the link"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link")));
    EXPECT_EQ(contents_of(target), "through the link");

    EXPECT_THROW(replace_file(target,
                              [](int fd) {
                                ASSERT_EQ(::write(fd, "partial", 7), 7);
                                throw std::runtime_error("the writer failed");
                              }),
                 std::runtime_error);
    EXPECT_EQ(contents_of(target), "through the link");
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"index", "link"}));

    // A crashed saver's temporary (unlocked), a live saver's (locked) and another target's.
    dir.write(".index.tmp-AbC123", "abandoned");
    dir.write(".index.tmp-Live01", "in use");
    dir.write(".other.tmp-AbC123", "another target's");
    const int live = ::open(dir.path(".index.tmp-Live01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
    replace_file(target, writing("third"));
    EXPECT_EQ(contents_of(target), "third");
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"index", "link", ".index.tmp-Live01", ".other.tmp-AbC123"}));
    ::close(live);
  }
  ::unsetenv("ORVANEL_TEST_SAVE_NAMED");
}

TEST(ReplaceFileTest, RefusalsAreOsErrorsAndChangeNothing) {
  testing::TempDir dir;
  const auto os_error_of = [](const std::string& path) -> std::string {
    try {
      replace_file(path, writing("x"));
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), ErrorKind::os);
      return error.what();
    }
    return "";
  };
  EXPECT_NE(os_error_of(dir.path("missing/index")).find("No such file or directory"),
            std::string::npos);
  EXPECT_NE(os_error_of(dir.path("")).find("Is a directory"), std::string::npos);
  if (::geteuid() != 0) {
    const std::string kept = dir.write("read_only", "kept");
    ::chmod(kept.c_str(), 0444);
    EXPECT_NE(os_error_of(kept).find("Permission denied"), std::string::npos);
    EXPECT_EQ(contents_of(kept), "kept");
  }
}

}  // namespace
}  // namespace orvanel
