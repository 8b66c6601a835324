// Listings under a scratch HOME: the local road as a table of requests, the
// cap of answers to the peer, and the local_ls command's JSON.

#include "app/fs_browse/browse.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/tests/support/env.hpp"

namespace kestrune::app::fs_browse {
namespace browse_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HOME points at <dir>/home for the test's length.
class HomeFixture : public ::testing::Test {
 protected:
  // Builds one tree for all the tests here: nested folders, hidden names, a name that is not
  // UTF-8, two names that differ only in case, and links to the inside and the outside of HOME.
  // HOME is switched last, once both old values are saved for TearDown.
  void SetUp() override {
    base_ = fs::canonical(testing::test_dir());
    home_ = base_ / "home";
    fs::create_directories(home_ / "Documents" / "Reports");
    fs::create_directories(home_ / "Downloads");
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(home_ / "Case");
    // The byte 0xFF occurs in no valid UTF-8 text, so a listing can show this name only with a
    // replacement character.
    fs::create_directories(home_ / "bad\xFF");
    write(home_ / "Documents" / "Reports" / "q1.txt", 3);
    write(home_ / "Documents" / "notes.txt", 4);
    write(home_ / "Downloads" / "get.bin", 5);
    write(home_ / ".ssh" / "id_ed25519", 6);
    write(home_ / ".hidden", 1);
    write(home_ / "cherry", 2);
    write(home_ / "apple", 2);
    write(home_ / "Banana", 2);
    write(home_ / "Case" / "ab", 1);
    // Needs a file system that tells case apart; otherwise this write would land in "ab" and leave
    // a single entry.
    write(home_ / "Case" / "AB", 1);
    write(home_ / "bad\xFF" / "inner.txt", 7);
    fs::create_directory_symlink(home_ / "Downloads", home_ / "inlink");
    fs::create_directory_symlink("/tmp", home_ / "outlink");
    save("HOME", old_home_);
    save("USERPROFILE", old_profile_);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", old_home_);
    restore("USERPROFILE", old_profile_);
  }

  // The temporary stream closes at the end of the statement, so the n bytes are on disk before a
  // listing asks for the size.
  static void write(const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); }
  // An unset variable leaves the slot empty, which restore tells apart from a variable set to "".
  // The text is copied because a later setenv may invalidate what getenv returned.
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // Keeps the order of the listing, so comparing names checks the sorting too.
  static std::vector<std::string> names(const std::vector<FsEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  fs::path base_, home_;
  std::optional<std::string> old_home_, old_profile_;
};

// Folders come before files, and each group is sorted without regard to case: apple, Banana,
// cherry. The link that stays in HOME sorts as a folder, the one that leaves it as a file. EF BF
// BD is U+FFFD, shown in place of the byte 0xFF.
const std::vector<std::string> kHomeNames = {".ssh", "bad\xEF\xBF\xBD", "Case",      "Documents", "Downloads", "inlink",
                                            ".hidden",         "apple",     "Banana",    "cherry",    "outlink"};

TEST_F(HomeFixture, LocalListingsOfRequestedPaths) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const std::vector<std::string> none;
  // ".." is accepted while the path stays below HOME, but "../home" is refused although it would
  // lead back. Backslashes separate folders as slashes do, while drive and share forms are
  // refused. The last row asks with the shown name and must still reach the folder whose real name
  // holds 0xFF.
  const Case cases[] = {
      {"", kHomeNames},
      {".", kHomeNames},
      {"Documents", {"Reports", "notes.txt"}},
      {"Documents/Reports", {"q1.txt"}},
      {"Documents\\Reports", {"q1.txt"}},
      {"Documents/../Downloads", {"get.bin"}},
      {"Documents/../..", none},
      {"..", none},
      {"../home", none},
      {"C:\\", none},
      {"C:Users", none},
      {"c:", none},
      {"\\x", none},
      {"\\\\server\\share", none},
      {"/etc", none},
      {"Documents/notes.txt", none},  // a file, not a folder
      {"missing", none},
      {"inlink", {"get.bin"}},
      {"outlink", none},
      {"bad\xEF\xBF\xBD", {"inner.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(names(local_list(c.path)), c.want);
  }
}

TEST_F(HomeFixture, EntriesDescribeLinksFilesAndFolders) {
  const auto entries = local_list("");
  // A missing name is recorded as a failure and yields a default entry, so the remaining checks
  // still run.
  auto find = [&](std::string_view name) -> FsEntry {
    for (const auto& e : entries) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  };
  EXPECT_EQ(find("inlink"), (FsEntry{"inlink", true, 0, false}));
  // The outside link gives away nothing about its target: neither that it is a folder nor a size.
  EXPECT_EQ(find("outlink"), (FsEntry{"outlink", false, 0, false}));
  EXPECT_EQ(find("apple"), (FsEntry{"apple", false, 2, false}));
  EXPECT_EQ(find("Documents"), (FsEntry{"Documents", true, 0, false}));
}

TEST_F(HomeFixture, NamesDifferingInCaseKeepTheirReadOrder) {
  std::vector<std::string> read;
  // The order in which a directory is read is unspecified, so the expectation is taken from the
  // disk. It holds only if the sort treats "ab" and "AB" as equal and is stable.
  for (const auto& e : fs::directory_iterator(home_ / "Case")) read.push_back(e.path().filename().string());
  EXPECT_EQ(names(local_list("Case")), read);
}

TEST_F(HomeFixture, AnUnusableHomeDoesNotFallBackToUserProfile) {
  // USERPROFILE names a good folder on purpose: a wrong fallback would give a full listing here
  // instead of an empty one.
  setenv("USERPROFILE", home_.c_str(), 1);
  setenv("HOME", (base_ / "nowhere").c_str(), 1);
  EXPECT_TRUE(local_list("").empty());
  EXPECT_FALSE(list_for_peer("", {}).ok());
  unsetenv("HOME");
  EXPECT_EQ(names(local_list("")), kHomeNames) << "USERPROFILE only when HOME is not set";
}

TEST_F(HomeFixture, ThePeerRoadDeniesSensitivePathsInAnyCase) {
  const Denylist deny = {{".ssh"}};
  struct Case {
    const char* path;
    bool ok;
    bool denied;
  };
  // A refused path is "denied" only when it hits the list; "../x" and the drive path fail without
  // that mark. ".SSH" is denied though no folder of that spelling exists, and "Documents/../.ssh"
  // shows that the path is resolved before it is compared.
  const Case cases[] = {
      {"", true, false},           {".ssh", false, true},   {".SSH", false, true}, {"Documents/../.ssh", false, true},
      {".Ssh/id_ed25519", false, true}, {"../x", false, false}, {"C:\\", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = list_for_peer(c.path, deny);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().denied, c.denied);
    }
  }
  auto home = list_for_peer("", deny).value();
  for (const auto& e : home) EXPECT_NE(e.name, ".ssh");
}

TEST(FsBrowseCap, AnswersToThePeerAreCapped) {
  struct Case {
    std::size_t entries;
    std::size_t name_len;
    std::size_t kept;
  };
  // Two limits apply, 500 entries and a budget of 49152 bytes. Names of 200 bytes count as 248
  // each, so 49152 / 248 keeps 198 of the 2000; names of 4 bytes reach the entry limit first.
  const Case cases[] = {
      {500, 4, 500},
      {501, 4, 500},
      {600, 4, 500},
      {2000, 200, 49152 / 248},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    std::vector<FsEntry> in;
    for (std::size_t i = 0; i < c.entries; ++i) in.push_back(FsEntry{std::string(c.name_len, 'a'), false, i, false});
    auto out = cap_entries(in);
    if (c.kept == c.entries) {
      EXPECT_EQ(out, in);
      continue;
    }
    ASSERT_EQ(out.size(), c.kept + 1);
    // The closing note carries the number left out: 501 entries keep 500 and end in a note for 1,
    // so the answer is again 501 long. Its last field marks it as no real entry.
    EXPECT_EQ(out.back(), (FsEntry{"\xE2\x80\xA6 " + std::to_string(c.entries - c.kept) + " daha", false, 0, true}));
  }
}

TEST_F(HomeFixture, LocalLsAnswersTheJsonArray) {
  commands::Registry registry;
  register_commands(registry);
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(),
                                  &core::runtime::process_runtime());
  auto reply = testing::dispatch_command(dispatcher, "local_ls", R"({"path":"Documents"})", nullptr);
  auto r = testing::reply_within(reply, 20s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->json, R"([{"name":"Reports","dir":true,"size":0},{"name":"notes.txt","dir":false,"size":4}])");
  auto refused = testing::dispatch_command(dispatcher, "local_ls", R"({"path":"C:\\"})", nullptr);
  r = testing::reply_within(refused, 20s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->json, "[]");
}

}  // namespace browse_test
}  // namespace kestrune::app::fs_browse
