// Pull folders (making, pruning, the in-use mark, links planted among them)
// and the filters every name from the peer passes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <string>
#include <vector>

#include "app/clipboard/pull.hpp"
#include "app/files/transfer_dir.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/text/text.hpp"
#include "support/env.hpp"

namespace kestrune::app::clipboard::pull {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A "clip-" folder with one file in it, last written `age` ago.
stdfs::path pull_test_folder(const stdfs::path& parent, const std::string& name, std::chrono::seconds age) {
  // Each run leaves a folder that is not empty, so pruning it has to remove its contents as well.
  const auto dir = parent / name;
  app::testing::put(dir / "inside.txt", "x");
  // The time is set after the file is written, since adding an entry to a folder renews the
  // folder's own write time. A negative age gives a time in the future, which one of the prune
  // cases uses.
  stdfs::last_write_time(dir, stdfs::file_time_type::clock::now() - age);
  return dir;
}

// Directory order is unspecified, so the names go into a set that can be compared directly. Links
// are listed under their own names and not followed, so a dangling one shows up too.
std::set<std::string> pull_test_names(const stdfs::path& parent) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(parent)) out.insert(e.path().filename().string());
  return out;
}

// A full name is 13 characters: the 5 of "clip-" and 8 lower-case hex digits. The length is
// checked first, so stepping 5 past the start stays inside the string.
bool pull_test_is_clip_name(const std::string& n) {
  if (n.size() != 13 || !n.starts_with("clip-")) return false;
  return std::all_of(n.begin() + 5, n.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(PullFolder, MakesAClipFolderAndItsMissingParents) {
  const auto root = app::testing::test_dir();
  const auto parent = root / "a" / "b";
  auto made = make_folder(parent);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->parent_path(), parent);
  EXPECT_TRUE(pull_test_is_clip_name(made->filename().string())) << *made;
  EXPECT_TRUE(stdfs::is_directory(*made));
  EXPECT_TRUE(stdfs::is_empty(*made));

  // A parent that cannot be made: the system's text, nothing else.
  app::testing::put(root / "plain", "x");
  // "plain" is a regular file, so no folder can be created below it.
  auto bad = make_folder(root / "plain" / "under");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
  EXPECT_NE(bad.error(), kNoFreeFolderName);
}

TEST(PullFolder, PrunesToTheNewestKeepYoungerThanADay) {
  struct Old {
    std::string name;
    std::chrono::seconds age;
  };
  struct Case {
    std::string what;
    std::vector<Old> folders;
    // When set, the case first makes a folder through make_folder_pruned, keeps it marked in use
    // and gives it this age; when empty, nothing is held.
    std::optional<std::chrono::seconds> in_use_age;  // a held folder of that age
    std::set<std::string> stay;                      // of `folders`
  };
  const std::vector<Old> four = {
      {"clip-00000001", 40s}, {"clip-00000002", 30s}, {"clip-00000003", 20s}, {"clip-00000004", 10s}};
  // Positions count from the newest, starting at 0, and the folder made by the call takes none.
  // With keep 3, a held folder 1 s old is position 0, so 00000004 and 00000003 fill positions 1
  // and 2 and the other two go. A held folder 50 s old is position 4, past the keep, and stays
  // only because it is in use. The age limit works apart from the keep: 25 hours goes even at
  // position 0.
  const std::vector<Case> cases = {
      {"four recent, keep 3: the oldest goes", four, {}, {"clip-00000002", "clip-00000003", "clip-00000004"}},
      {"one in use at position 0 takes a place", four, 1s, {"clip-00000003", "clip-00000004"}},
      {"one in use at the end is kept and takes no place of the newer", four, 50s,
       {"clip-00000002", "clip-00000003", "clip-00000004"}},
      {"25 hours old at position 0 goes", {{"clip-00000001", 25h}}, {}, {}},
      {"just under a day at position 0 stays", {{"clip-00000001", 23h}}, {}, {"clip-00000001"}},
      {"in the future counts as recent", {{"clip-00000001", -2h}}, {}, {"clip-00000001"}},
      {"other names are never touched; \"clip-\" itself is a candidate",
       {{"clip-", 26h}, {"clipboard", 26h}, {"clip", 26h}, {"Clip-00000001", 26h}, {"xclip-00000002", 26h}},
       {},
       {"clipboard", "clip", "Clip-00000001", "xclip-00000002"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case gets its own parent, so folders left by one never count towards the keep of
    // another.
    const auto parent = app::testing::test_dir() / std::to_string(i);
    for (const auto& f : c.folders) pull_test_folder(parent, f.name, f.age);
    std::optional<stdfs::path> held;
    if (c.in_use_age) {
      // Made with a keep so large that nothing is pruned yet.
      auto made = make_folder_pruned(parent, 100);
      ASSERT_TRUE(made.ok()) << made.error();
      // The folder was written just now, so its time is moved back to the age the case wants
      // before the second call sorts by it.
      stdfs::last_write_time(*made, stdfs::file_time_type::clock::now() - *c.in_use_age);
      held = *made;
    }
    auto made = make_folder_pruned(parent, 3);
    ASSERT_TRUE(made.ok()) << made.error();
    auto names = pull_test_names(parent);
    // The new folder's name is not known beforehand, so it is taken out before the comparison.
    names.erase(made->filename().string());
    if (held) {
      // Erasing does two jobs: a count of 1 proves the held folder survived, and the set is left
      // with only the names the case lists.
      EXPECT_EQ(names.erase(held->filename().string()), 1u) << "a folder in use is never pruned";
      release_folder(*held);
    }
    EXPECT_EQ(names, c.stay);
    // make_folder_pruned hands its folder back already marked in use, so the caller has to release
    // it before a later call may prune it.
    EXPECT_TRUE(folder_in_use(*made));
    release_folder(*made);
    EXPECT_FALSE(folder_in_use(*made));
    EXPECT_TRUE(stdfs::is_directory(*made)) << "a released folder stays on disk";
  }
}

TEST(PullFolder, AMissingParentIsMadeAndAReleasedFolderIsPrunedLater) {
  const auto parent = app::testing::test_dir() / "drops";
  auto first = make_folder_pruned(parent, 1);
  ASSERT_TRUE(first.ok()) << first.error();
  stdfs::last_write_time(*first, stdfs::file_time_type::clock::now() - 10s);
  auto second = make_folder_pruned(parent, 1);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(stdfs::exists(*first)) << "still in use";
  // Releasing only drops the mark; the folder itself goes at the next make_folder_pruned call that
  // finds it out of keep.
  release_folder(*first);
  release_folder(*first);  // twice is harmless
  stdfs::last_write_time(*second, stdfs::file_time_type::clock::now() - 5s);
  auto third = make_folder_pruned(parent, 1);
  ASSERT_TRUE(third.ok());
  // Position 0 is the held second folder, so the released first one is out of keep.
  EXPECT_FALSE(stdfs::exists(*first));
  EXPECT_TRUE(stdfs::exists(*second));
  release_folder(*second);
  release_folder(*third);
}

TEST(PullFolder, PlantedLinksArePrunedAsLinksAndNeverWalkedInto) {
  const auto root = app::testing::test_dir();
  const auto parent = root / "pulls";
  const auto outside = root / "outside";
  app::testing::put(outside / "keep.txt", "precious");
  app::testing::put(root / "outside-file.txt", "also precious");
  // Creating a link does not create its parent folder, so this has to come first.
  stdfs::create_directories(parent);
  // The three links point to a folder, a file and nothing. All must go as entries of the parent: a
  // removal that followed the first would empty "outside".
  stdfs::create_directory_symlink(outside, parent / "clip-evil");
  stdfs::create_symlink(root / "outside-file.txt", parent / "clip-evil2");
  stdfs::create_symlink(root / "nowhere", parent / "clip-dangling");
  // A real old folder holding a link to the outside too: the link goes, not its target.
  pull_test_folder(parent, "clip-00000009", 30h);
  stdfs::create_directory_symlink(outside, parent / "clip-00000009" / "inner");
  // Adding the inner link renewed the folder's write time, so the age is set again.
  stdfs::last_write_time(parent / "clip-00000009", stdfs::file_time_type::clock::now() - 30h);
  // A plain file under a clip name is no folder and stays.
  app::testing::put(parent / "clip-plainfile", "x");
  stdfs::last_write_time(parent / "clip-plainfile", stdfs::file_time_type::clock::now() - 30h);

  // With keep 0 no position is protected, so even the links made a moment ago are pruned, whatever
  // their age.
  auto made = make_folder_pruned(parent, 0);
  ASSERT_TRUE(made.ok()) << made.error();
  release_folder(*made);
  auto names = pull_test_names(parent);
  names.erase(made->filename().string());
  // "clip-evil2" is gone although its target is a file, while the real file stays: a link under a
  // clip name is a candidate whatever it points to.
  EXPECT_EQ(names, (std::set<std::string>{"clip-plainfile"}));
  EXPECT_EQ(app::testing::slurp(outside / "keep.txt"), "precious");
  EXPECT_EQ(app::testing::slurp(root / "outside-file.txt"), "also precious");
}

TEST(PullFolder, PrivateFoldersLandInTheTransferFolder) {
  const auto root = app::testing::test_dir();
  auto env = app::testing::env_of({{"KESTRUNE_HOME", root.string()}});
  auto transfer = files::make_transfer_folder(env);
  auto made = make_private_folder(transfer);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->parent_path(), *transfer.dir());
  EXPECT_TRUE(pull_test_is_clip_name(made->filename().string()));
  // Unlike make_folder_pruned, this way of making a folder sets no in-use mark, so nothing needs
  // releasing.
  EXPECT_FALSE(folder_in_use(*made));

  // A transfer folder that cannot be made: its text, no folder.
  const auto blocked = root / "blocked";
  app::testing::put(blocked, "a file where the data folder would be");
  auto bad_env = app::testing::env_of({{"KESTRUNE_HOME", (blocked / "x").string()}});
  // The result is used without a check here; the failure comes out as the error of
  // make_private_folder.
  auto bad_transfer = files::make_transfer_folder(bad_env);
  auto bad = make_private_folder(bad_transfer);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
}

TEST(PullFolder, ACreationErrorOtherThanAClashIsItsOwnText) {
  // A parent so deep that it still exists but a folder inside it would pass
  // the system's path limit: the creation fails with that error, not a
  // clash, so no further names are tried and the system's text is the answer.
  auto parent = app::testing::test_dir();
  const auto limit = static_cast<std::size_t>(::pathconf("/", _PC_PATH_MAX));
  while (parent.native().size() + 201 < limit - 8) parent /= std::string(200, 'd');
  // The last part brings the parent to exactly limit - 8 bytes. With a limit of 4096 and a start
  // of 50 bytes, the loop adds 20 parts of 201 bytes and reaches 4070, then a separator and 17
  // letters give 4088. A child adds 14 bytes, "/clip-" and 8 digits, and comes to 4102, over the
  // limit. No single part is longer than 200 bytes, so only the whole path is too long.
  parent /= std::string(limit - 8 - parent.native().size() - 1, 'e');
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) GTEST_SKIP() << "this file system does not take a path of " << parent.native().size() << " bytes";
  auto made = make_folder(parent);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error(), kNoFreeFolderName);
  EXPECT_EQ(made.error(), std::make_error_code(std::errc::filename_too_long).message());
}

TEST(PullFolder, SixteenClashesGiveNoFreeFolderName) {
  const auto parent = app::testing::test_dir();
  stdfs::create_directories(parent / "clip-00000000");
  stdfs::create_directories(parent / "clip-deadbeef");
  int draws = 0;
  // This overload takes the source of the numbers, which become 8 hex digits padded with zeros, so
  // 0xabc gives "clip-00000abc". The draws alternate between the two folders that already exist,
  // so every try clashes.
  auto clash = make_folder(parent, [&] {
    ++draws;
    return draws % 2 ? 0u : 0xdeadbeefu;
  });
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "no free folder name");
  EXPECT_EQ(draws, 16);
  // A free name on the sixteenth try still counts.
  draws = 0;
  // The counter is raised before the comparison, so draws 1 to 15 return the taken 0 and draw 16
  // the free number.
  auto last = make_folder(parent, [&] { return ++draws < 16 ? 0u : 0xabcu; });
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(last->filename(), "clip-00000abc");
}

TEST(SafeName, TheNameFilterTable) {
  const std::string long_stem(296, 'a');  // 300 bytes with ".txt"
  const std::string ext40 = "." + std::string(39, 'e');
  // 195 + 6 + 4 is 205 bytes. Keeping ".txt" within 200 leaves 196 for the stem, which would split
  // the first é, so the cut moves back to 195 and the result has 199 bytes.
  const std::string long_multibyte = std::string(195, 'b') + "\u00e9\u00e9\u00e9" + ".txt";  // the cut falls inside an é
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the part after the last slash or backslash counts. Control characters, colons and
  // direction marks are dropped before the test for an empty name or a lone dot, so "\x01."
  // becomes "file". Device names are matched without regard to case on the part before the first
  // dot, hence "_nul.tar.gz". Losing trailing dots or spaces also earns an underscore, but "CON."
  // gets just one. An extension of 40 bytes is not saved when the name is cut.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"../../etc/passwd", "passwd"},
      {"a\\..\\b", "b"},
      {"dir/", "file"},
      {"/", "file"},
      {"\\", "file"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"  \u3000name.txt\u00a0 ", "name.txt"},
      {"a:b.txt", "ab.txt"},
      {"C:", "C"},
      {"C:\\Users\\x\\doc.txt", "doc.txt"},
      {"tab\there\x01.txt", "tabhere.txt"},
      {"\xe2\x80\x8f" "evil\xe2\x80\xaetxt.exe", "eviltxt.exe"},
      {"\u061c\u200e\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069x", "x"},
      {"zero\u200bwidth", "zero\u200bwidth"},  // not a direction mark: kept
      {"what?*.txt", "what?*.txt"},
      {"CON", "_CON"},
      {"con", "_con"},
      {"CON.txt", "_CON.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"Com1", "_Com1"},
      {"LPT9.log", "_LPT9.log"},
      {"com0", "com0"},
      {"LPT0.txt", "LPT0.txt"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"name.", "_name"},
      {"name. . ", "_name"},
      {"CON.", "_CON"},
      {".bashrc", ".bashrc"},
      {"...", "_"},
      {".....", "_"},
      {"\x01", "file"},
      {"\x01.", "file"},
      {"bad\xff.txt", "bad\uFFFD.txt"},
      {long_stem + ".txt", std::string(196, 'a') + ".txt"},
      {std::string(260, 'a') + ext40, std::string(200, 'a')},  // too long an extension to keep,
      {long_multibyte, std::string(195, 'b') + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::text::debug_quote(c.in));
    EXPECT_EQ(safe_name(c.in), c.out);
  }
}

TEST(SafeName, AnyInputGivesOneUsableName) {
  // The fixed seed and plain remainders give the same inputs on every run, so a failure can be
  // repeated.
  std::mt19937 rng(20261219);
  const std::vector<std::string> pieces = {"/",  "\\", ".",  " ",      ":",   "\x00", "\x1f", "a",  "CON",
                                           "é", "\xff", "\xc3", "\u202e", "\u3000", "txt", "..", "\xf0\x9f\x98\x80"};
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // About one pick in eight becomes a run of up to 119 copies of the piece's first byte. That
      // pushes names past the length limit and, for multi-byte pieces, yields broken UTF-8.
      const auto& p = pieces[rng() % pieces.size()];
      in += rng() % 8 == 0 ? std::string(rng() % 120, p.empty() ? 'x' : p[0]) : p;
    }
    const auto out = safe_name(in);
    SCOPED_TRACE(core::text::debug_quote(in));
    ASSERT_FALSE(out.empty());
    ASSERT_NE(out, ".");
    ASSERT_NE(out, "..");
    // The explicit length of 3 makes the zero byte part of the searched set instead of its end.
    ASSERT_EQ(out.find_first_of(std::string("/\\\0", 3)), std::string::npos);
    ASSERT_LE(out.size(), kMaxNameBytes);
    ASSERT_TRUE(core::text::is_valid_utf8(out));
  }
}

TEST(SafeName, TheDisplayFormIsCutAt80Characters) {
  // These 80 characters take 160 bytes, so a limit counted in bytes would already cut this string.
  const std::string e80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_EQ(display_name(e80), e80);
  const auto shown = display_name(e80 + "x");
  EXPECT_EQ(core::text::scalar_count(shown), 80u);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  // The ellipsis counts towards the 80: of 81 characters, the first 79 stay and the mark is the
  // eightieth.
  EXPECT_EQ(shown, std::string(core::text::cut_scalars(e80, 79)) + "\u2026");
  EXPECT_EQ(display_name("dir/CON"), "_CON") << "the display form is the safe form";
}

}  // namespace
}  // namespace kestrune::app::clipboard::pull
