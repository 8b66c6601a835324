/*
 * Follows a launch link from the command line into a folder of small files and out again.
 * deep_link_arg picks the link out of the arguments, deep_link_inbox_write stores it in a file
 * named after the time and the process, and drain_deep_link_inbox returns the fresh links and
 * empties the folder. The writer tests pass in their own clock value where they must predict the
 * file name. The drain tests plant files by hand, so age, name and content can each be wrong on
 * their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/deep_link_inbox.hpp"
#include "platform/files.hpp"
#include "support/env.hpp"

namespace kestrune::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(DeepLinkArg, Table) {
  // 317 characters, more than deep_link::parse accepts, yet the argument comes back whole: this
  // step looks at the scheme and the argument count, not at the length.
  const std::string long_link = "kestrune:connect/" + std::string(300, '1');
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"kestrune", "kestrune:connect/123456789"}, "kestrune:connect/123456789"},
      {{"kestrune", "KESTRUNE://connect/123456789/"}, "KESTRUNE://connect/123456789/"},
      {{"kestrune", "kestrune:"}, "kestrune:"},
      {{"kestrune", long_link}, long_link},
      {{"kestrune", "kestrune"}, std::nullopt},
      {{"kestrune", "kestrun:e"}, std::nullopt},
      {{"kestrune", " kestrune:connect/123456789"}, std::nullopt},
      {{"kestrune", "k\xC3\xA9strune:x"}, std::nullopt},
      // Two user arguments, or none: not a launch link.
      {{"kestrune", "kestrune:connect/123456789", "x"}, std::nullopt},
      {{"kestrune:connect/123456789"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(deep_link_arg(args), want) << ::testing::PrintToString(args);
}

TEST(DeepLinkInbox, FolderIsInTheLocalDataFolder) {
  EXPECT_EQ(deep_link_inbox_dir(testing::env_of({{"KESTRUNE_HOME", "/h"}})),
            stdfs::path("/h/data/com.kestrune.app/deep-links"));
  // Without a home folder in the environment there is no inbox at all, rather than one at some
  // relative path.
  EXPECT_EQ(deep_link_inbox_dir(testing::env_of({})), std::nullopt);
}

TEST(DeepLinkInbox, EntryNamesSortByTime) {
  const auto epoch = platform::WallTime{};
  // The nanosecond count is padded to 32 digits so that text order equals time order.
  EXPECT_EQ(inbox_entry_name(epoch + 1500ns, 42), "00000000000000000000000000001500-42");
  // A time before the epoch is clamped to zero, since a minus sign would break the fixed width and
  // the sorting.
  EXPECT_EQ(inbox_entry_name(epoch - 1s, 7), std::string(32, '0') + "-7");
  // Unpadded, "999" would sort after "1000". The larger process number on the left shows that time
  // decides first.
  EXPECT_LT(inbox_entry_name(epoch + 999ns, 99999), inbox_entry_name(epoch + 1000ns, 1));
}

TEST(DeepLinkInbox, WriteCreatesTheFolderAndOneUrlFile) {
  const auto dir = testing::test_dir() / "nested" / "deep-links";
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(deep_link_inbox_write(dir, "kestrune:connect/123456789", now).ok());
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::directory_iterator(dir)) files.push_back(e.path());
  // One entry also proves that the .tmp file was renamed and not left beside the .url file.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), inbox_entry_name(now, platform::current_pid()) + ".url");
  EXPECT_EQ(testing::slurp(files[0]), "kestrune:connect/123456789");
  // Readable by the owner only, because a join link carries a secret.
  EXPECT_EQ(*platform::mode_of(files[0]), 0600u);
}

TEST(DeepLinkInbox, WriteRefusals) {
  const auto base = testing::test_dir();
  const std::string at_limit(kMaxLinkBytes, 'k');
  EXPECT_TRUE(deep_link_inbox_write(base / "ok", at_limit).ok());
  auto too_long = deep_link_inbox_write(base / "long", at_limit + "k");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), kLinkTooLong);
  // The length is checked before the folder is created, so a refused link leaves nothing on disk.
  EXPECT_FALSE(stdfs::exists(base / "long"));

  testing::put(base / "file", "a plain file where the folder should be");
  auto blocked = deep_link_inbox_write(base / "file" / "deep-links", "kestrune:x");
  ASSERT_FALSE(blocked.ok());
  // 20 is ENOTDIR on Linux: a parent in the path is a plain file.
  EXPECT_NE(blocked.error().find("(os error 20)"), std::string::npos) << blocked.error();
}

TEST(DeepLinkInbox, FailedRenameLeavesTheTemporaryFile) {
  const auto dir = testing::test_dir();
  const auto now = std::chrono::system_clock::now();
  // A folder where the .url file should go makes the rename fail.
  const std::string name = inbox_entry_name(now, platform::current_pid());
  stdfs::create_directories(dir / (name + ".url") / "occupied");
  auto r = deep_link_inbox_write(dir, "kestrune:x", now);
  ASSERT_FALSE(r.ok());
  // The leftover is cleared by a later drain once it is too old, as 0005-1.tmp is below.
  EXPECT_TRUE(stdfs::exists(dir / (name + ".tmp")));
}

class InboxDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::test_dir() / "deep-links";
    stdfs::create_directories(dir_);
  }
  // A file written `age` ago (negative: in the future).
  void file(const std::string& name, const std::string& body, std::chrono::seconds age) {
    testing::put(dir_ / name, body);
    // The drain judges age by the modification time, so a test sets that and can use short made-up
    // names.
    stdfs::last_write_time(dir_ / name, stdfs::file_time_type::clock::now() - age);
  }
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    // Directory order is unspecified, hence the sort before comparing.
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  stdfs::path dir_;
};

TEST_F(InboxDrain, Table) {
  file("0003-1.url", "kestrune:connect/333333333", 10s);
  file("0001-1.url", "kestrune:connect/111111111", 1s);
  file("0002-1.url", "kestrune:connect/stale", 121s);
  file("0004-1.tmp", "kestrune:being-written", 5s);
  file("0005-1.tmp", "kestrune:left-by-a-failed-rename", 121s);
  file("0006-1.url", std::string(kMaxLinkBytes + 1, 'k'), 1s);
  file("0007-1.url", std::string(kMaxLinkBytes, 'k'), 1s);
  file("0008-1.url", "kestrune:from-the-future", -60s);
  file("0009-1.url", "not utf-8 \xFF", 1s);
  testing::put(dir_.parent_path() / "outside", "kestrune:behind-a-link");
  stdfs::create_symlink(dir_.parent_path() / "outside", dir_ / "0010-1.url");
  stdfs::create_directories(dir_ / "0011-1.url");
  file("0012-1", "kestrune:any-name-counts", 1s);

  const auto now = std::chrono::system_clock::now();
  const auto links = drain_deep_link_inbox(dir_, kInboxMaxAge, now);
  // The order is that of the names, not of writing: 0003 was planted first and comes second.
  // Stale, oversized, future-dated and non-UTF-8 files yield no link but are removed all the same.
  EXPECT_EQ(links, (std::vector<std::string>{"kestrune:connect/111111111", "kestrune:connect/333333333",
                                             std::string(kMaxLinkBytes, 'k'), "kestrune:any-name-counts"}));
  // Only the fresh .tmp stays; the link went without its target being read or touched.
  EXPECT_EQ(left(), (std::vector<std::string>{"0004-1.tmp"}));
  EXPECT_EQ(testing::slurp(dir_.parent_path() / "outside"), "kestrune:behind-a-link");
}

TEST_F(InboxDrain, MissingFolderGivesNoLinks) {
  EXPECT_TRUE(drain_deep_link_inbox(dir_ / "absent", kInboxMaxAge, std::chrono::system_clock::now()).empty());
}

}  // namespace
}  // namespace kestrune::app
