// The create-if-absent calls and the bounded read into a caller's buffer, on
// real files: existing names, dangling links, FIFOs, folders, exact lengths.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/short_dir.hpp"
#include "platform/files.hpp"

namespace kestrune::platform {
namespace {

namespace stdfs = std::filesystem;
using Dir = kestrune::testing::ShortTempDir;

// Opening the stream truncates an existing file, so a loop that reuses one name starts each round
// with just its own bytes. The stream closes on return, which puts the whole text in place before
// the call under test.
void put(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HardLink, AddsASecondNameAndNeverReplaces) {
  Dir dir;
  put(dir / "a", "first");
  ASSERT_TRUE(hard_link(dir / "a", dir / "b").ok());
  EXPECT_EQ(get(dir / "b"), "first");
  // Equal content could also come from a copy; equivalent() compares the file's identity, so it
  // holds only for a real second name.
  EXPECT_TRUE(stdfs::equivalent(dir / "a", dir / "b"));

  put(dir / "c", "other");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  // "c" is an ordinary file, while "dangling" is a link to nothing. A check that follows links
  // would take the second name for free.
  for (const char* taken : {"c", "dangling"}) {
    SCOPED_TRACE(taken);
    auto r = hard_link(dir / "a", dir / taken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::errc::file_exists);
  }
  EXPECT_EQ(get(dir / "c"), "other");
  // A call that followed the link would have created its target.
  EXPECT_FALSE(stdfs::exists(dir / "nowhere"));
}

TEST(RenameNoReplace, MovesOnlyToAFreeName) {
  Dir dir;
  put(dir / "a", "mine");
  put(dir / "taken", "theirs");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  // Both refusals must leave "a" in place, because the successful move further down still needs
  // it.
  for (const char* taken : {"taken", "dangling"}) {
    SCOPED_TRACE(taken);
    auto r = rename_no_replace(dir / "a", dir / taken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::errc::file_exists);
  }
  EXPECT_EQ(get(dir / "taken"), "theirs");
  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "free").ok());
  EXPECT_EQ(get(dir / "free"), "mine");
  EXPECT_FALSE(stdfs::exists(dir / "a"));
}

TEST(NameExists, CountsDanglingLinks) {
  Dir dir;
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  put(dir / "file", "x");
  EXPECT_EQ(*name_exists(dir / "dangling"), true);
  EXPECT_EQ(*name_exists(dir / "file"), true);
  EXPECT_EQ(*name_exists(dir / "missing"), false);
  put(dir / "plain", "x");
  // "plain" is a regular file, so the lookup below it cannot be answered with yes or no. It comes
  // back as an error, unlike "missing", which is a successful false.
  auto through_file = name_exists(dir / "plain" / "below");
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error(), std::errc::not_a_directory);
}

TEST(ReadRegularFileInto, FillsTheBufferAndTellsTheWholeLength) {
  Dir dir;
  struct Case {
    std::size_t size;
    std::size_t expect_length;
  };
  // The sizes sit on both sides of the 32-byte buffer. For 33 the call returns 33 while the buffer
  // holds the first 32 bytes, so a caller can tell that the file was longer.
  for (const Case c : {Case{0, 0}, Case{5, 5}, Case{31, 31}, Case{32, 32}, Case{33, 33}, Case{70000, 70000}}) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    // Letters repeat only every 26 bytes, so bytes read from a slightly wrong offset do not match.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    put(dir / "f", content);
    std::array<std::uint8_t, 32> buf{};
    auto length = read_regular_file_into(dir / "f", buf);
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(*length, c.expect_length);
    const std::size_t filled = std::min<std::size_t>(c.size, 32);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), filled), content.substr(0, filled));
  }
}

TEST(ReadRegularFileInto, RefusesWhatIsNotARegularFileWithoutBlocking) {
  Dir dir;
  put(dir / "real", std::string(32, 'r'));
  // The target is a regular file of exactly the buffer's size, so the refusal can only be about
  // the link itself.
  stdfs::create_symlink(dir / "real", dir / "link");
  stdfs::create_directory(dir / "folder");
  // A plain open of a FIFO for reading waits for a writer, and none ever comes here. A blocking
  // open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::errc error;
  };
  for (const Case c : {Case{"missing", std::errc::no_such_file_or_directory}, Case{"link", std::errc::too_many_symbolic_link_levels},
                       Case{"folder", std::errc::is_a_directory}, Case{"fifo", std::errc::invalid_argument}}) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 32> buf{};
    auto r = read_regular_file_into(dir / c.name, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrune::platform
