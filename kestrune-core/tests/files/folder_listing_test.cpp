/*
 * Lists folders below a home directory in a real temporary tree and checks what is shown, in which
 * order, and which requests are refused. The fixture points the home environment variable at its
 * own tree, because list_home_folder and list_home_folder_all are given no root. Links, excluded
 * folders, unreadable folders and names that are not UTF-8 each get a test, and sort_entries and
 * file_name_text are also checked directly.
 */
#include "kestrune-core/files/folder_listing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

namespace kestrune::core::files {
namespace {

namespace fs = std::filesystem;

// Folders are expected with size 0, whatever they contain.
FsEntry folder(std::string name) { return FsEntry{std::move(name), true, 0, false}; }
FsEntry file(std::string name, std::uint64_t size) { return FsEntry{std::move(name), false, size, false}; }

// <base>/home is HOME for the test; <base>/outside lies beside it.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-list-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a named
    // string.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temporary directory may itself be reached through a link, so it is resolved once and the
    // paths built from it start out canonical.
    base_ = fs::canonical(tmpl);
    home_ = base_ / "home";
    fs::create_directories(home_ / "Documents" / "Reports");
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(base_ / "outside" / "sub");
    write(home_ / ".ssh" / "id_ed25519", 7);
    write(home_ / "Documents" / "notes.txt", 12);
    write(home_ / "hello.txt", 5);
    write(base_ / "outside" / "big.bin", 4096);

    // The old value is copied into a string before setenv runs, since the pointer from getenv need
    // not stay valid after that.
    if (const char* v = getenv(kHomeEnv)) old_home_ = v;
    setenv(kHomeEnv, home_.c_str(), 1);
  }
  void TearDown() override {
    // An empty old_home_ means the variable did not exist before; it is then removed, not set to
    // an empty string.
    if (old_home_) setenv(kHomeEnv, old_home_->c_str(), 1);
    else unsetenv(kHomeEnv);
    fs::remove_all(base_);
  }

  // n is the size a listing should report. The stream is a temporary, so the file is written out
  // and closed by the end of the statement.
  static void write(const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); }

  fs::path base_, home_;
  std::optional<std::string> old_home_;
};

TEST_F(Listing, ListsTheHomeFolderForEmptyAndDotPaths) {
  // Names with a leading dot are listed like the others, and ".ssh" precedes "Documents" because a
  // dot sorts before letters.
  const std::vector<FsEntry> want = {folder(".ssh"), folder("Documents"), file("hello.txt", 5)};
  EXPECT_EQ(list_home_folder("", {}).value(), want);
  EXPECT_EQ(list_home_folder(".", {}).value(), want);
  EXPECT_EQ(list_home_folder_all(""), want);
  EXPECT_EQ(list_home_folder("Documents", {}).value(),
            (std::vector<FsEntry>{folder("Reports"), file("notes.txt", 12)}));
}

TEST_F(Listing, EscapesAreRefusedBeforeAnythingIsListed) {
  // A missing folder gets the same refusal, with a false flag, as a path that leaves home.
  // list_home_folder_all reports no reason at all: it just returns an empty list.
  for (const char* rel : {"..", "Documents/../..", "Documents/../../outside", "/", "/etc", "missing"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(list_home_folder(rel, {}).error(), PathRefusal{false});
    EXPECT_TRUE(list_home_folder_all(rel).empty());
  }
}

TEST_F(Listing, LinksOutOfHomeShowAsEmptyFilesAndAreNotFollowed) {
  fs::create_directory_symlink(base_ / "outside", home_ / "elsewhere");
  fs::create_symlink(base_ / "outside" / "big.bin", home_ / "big-link");
  fs::create_directory_symlink(home_ / "Documents", home_ / "docs");
  fs::create_symlink(home_ / "hello.txt", home_ / "hello-link");
  fs::create_symlink(home_ / "gone", home_ / "dangling");

  // A link that stays inside home takes the kind and size of its target: docs is a folder,
  // hello-link has 5 bytes. One that leads out or dangles becomes a file of size 0, so the 4096
  // bytes of big.bin do not show. In lower case "docs" precedes "documents", as s comes before u.
  const std::vector<FsEntry> want = {
      folder(".ssh"),      folder("docs"),           folder("Documents"), file("big-link", 0),
      file("dangling", 0), file("elsewhere", 0),     file("hello-link", 5), file("hello.txt", 5),
  };
  EXPECT_EQ(list_home_folder("", {}).value(), want);
  // Browsing into the link is refused: it leads out of the home folder.
  EXPECT_EQ(list_home_folder("elsewhere", {}).error(), PathRefusal{false});
  EXPECT_EQ(list_home_folder("docs", {}).value(),
            (std::vector<FsEntry>{folder("Reports"), file("notes.txt", 12)}));
}

TEST_F(Listing, ExcludedFoldersAreLeftOutAndRefused) {
  const auto excluded = excluded_prefixes(std::vector<std::string>{".ssh"});
  EXPECT_EQ(list_home_folder("", excluded).value(),
            (std::vector<FsEntry>{folder("Documents"), file("hello.txt", 5)}));
  // The flag in PathRefusal is true when an exclusion is the cause, which tells this case from a
  // missing or outside folder.
  EXPECT_EQ(list_home_folder(".ssh", excluded).error(), PathRefusal{true});
  EXPECT_EQ(list_home_folder("Documents", excluded).value(),
            (std::vector<FsEntry>{folder("Reports"), file("notes.txt", 12)}));
  // Without exclusions the same folder is listed.
  EXPECT_EQ(list_home_folder_all(".ssh"), (std::vector<FsEntry>{file("id_ed25519", 7)}));

  // A link into the excluded folder shows nothing of what it points at.
  fs::create_symlink(home_ / ".ssh" / "id_ed25519", home_ / "Documents" / "key");
  // The target holds 7 bytes, yet size 0 is expected, the same as for a link out of home.
  EXPECT_EQ(list_home_folder("Documents", excluded).value(),
            (std::vector<FsEntry>{folder("Reports"), file("key", 0), file("notes.txt", 12)}));
}

TEST_F(Listing, FolderOutsideTheRootListsNothingWhenExclusionsApply) {
  const auto excluded = excluded_prefixes(std::vector<std::string>{".ssh"});
  // Once exclusions are given, a folder beside the root lists nothing. With none, the same folder
  // yields its two entries, sub and big.bin.
  EXPECT_TRUE(list_folder(home_, base_ / "outside", excluded).empty());
  EXPECT_EQ(list_folder(home_, base_ / "outside", {}).size(), 2u);
  EXPECT_TRUE(list_folder(home_, home_ / "vanished", {}).empty());
}

TEST_F(Listing, UnreadableEntriesAndFoldersDoNotFail) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directory(home_ / "locked");
  write(home_ / "locked" / "inner", 3);
  chmod((home_ / "locked").c_str(), 0);
  // The folder exists and resolves, so this is a success with no entries, not a refusal.
  EXPECT_TRUE(list_home_folder("locked", {}).value().empty());
  // The mode goes back before TearDown, because remove_all cannot empty a folder it may not read.
  chmod((home_ / "locked").c_str(), 0700);
}

TEST(FsEntrySort, FoldersFirstThenCaseInsensitiveNameInReadOrder) {
  // "A.txt" and "a.txt" are equal in lower case, so they must keep the order they were read in,
  // which takes a stable sort.
  std::vector<FsEntry> entries = {file("B.txt", 1), file("A.txt", 2), folder("b"), file("a.txt", 3)};
  sort_entries(entries);
  EXPECT_EQ(entries, (std::vector<FsEntry>{folder("b"), file("A.txt", 2), file("a.txt", 3), file("B.txt", 1)}));

  // The same pair in the opposite order stays that way, which rules out a tie-break on the
  // original spelling.
  std::vector<FsEntry> swapped = {file("a.txt", 3), file("A.txt", 2)};
  sort_entries(swapped);
  EXPECT_EQ(swapped, (std::vector<FsEntry>{file("a.txt", 3), file("A.txt", 2)}));

  // Lower case is the full Unicode mapping, not ASCII only.
  std::vector<FsEntry> accents = {file("\xC3\x89t\xC3\xA9", 0), file("f", 0), file("e", 0)};  // Été
  // The accented name starts with byte C3 in UTF-8, above any ASCII letter, so both plain names
  // come first.
  sort_entries(accents);
  EXPECT_EQ(accents[0].name, "e");
  EXPECT_EQ(accents[1].name, "f");
}

TEST(FsEntryName, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(file_name_text("plain.txt"), "plain.txt");
  EXPECT_EQ(file_name_text("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(file_name_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(file_name_text("a\xF0\x9F\x98" "b"), "a\xEF\xBF\xBD" "b");  // cut-short sequence: one mark
}

TEST_F(Listing, NonUtf8NamesAreListedWithReplacement) {
  write(home_ / "Documents" / "bad\xFFname", 1);
  auto entries = list_home_folder("Documents", {}).value();
  ASSERT_EQ(entries.size(), 3u);
  // Reports comes first as a folder and "bad" sorts before "notes.txt", hence index 1.
  EXPECT_EQ(entries[1], file("bad\xEF\xBF\xBDname", 1));
}

}  // namespace
}  // namespace kestrune::core::files
