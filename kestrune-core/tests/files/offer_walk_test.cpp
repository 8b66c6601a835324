/*
 * Turns copied files and folders into a flat offer: entries with slash-separated names, a parallel
 * list of source paths and a count of what was skipped. The walk_folder tests cover one folder and
 * its limits on entries, bytes and depth. The collect_offer_entries tests cover several copied
 * paths, which get unique top-level names and share the limits, here reported as errors.
 * offer_manifest_json then writes entries as JSON. A walk in these tests starts at depth 0 but a
 * copied folder at depth 1, so equal trees can give different counts.
 */
#include "kestrune-core/files/offer_walk.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace kestrune::core::clipboard {
namespace {

namespace fs = std::filesystem;

class OfferTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-offer-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Source paths are compared with paths built from base_, so links in the temporary directory's
    // own path are resolved first.
    base_ = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& body = "x") {
    // Creating the parents here lets a test name a nested file, and so build its folders, in one
    // call.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  // Walks one folder from depth 0 with a filter that takes everything.
  static std::pair<WalkOutcome, WalkResult> walk(const fs::path& dir, const std::string& rel = "top") {
    WalkResult r;
    // dir has to exist before this helper is called, because its meta is dereferenced for the
    // walk.
    const auto meta = entry_meta(dir);
    EXPECT_TRUE(meta.has_value());
    const auto outcome = walk_folder(r, dir, *meta, rel, 0, [](const fs::path&, const EntryMeta&) { return true; });
    return {outcome, std::move(r)};
  }
  // Reduces a result to its entry paths in walk order, so that one comparison checks both what was
  // taken and where it came.
  static std::vector<std::string> names(const WalkResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.entries) out.push_back(e.path);
    return out;
  }

  fs::path base_;
};

TEST_F(OfferTree, StopsAtAThousandEntriesCountingTheFolder) {
  const fs::path dir = base_ / "many";
  fs::create_directory(dir);
  // Adding 10000 gives every name five digits, so text order equals number order and the place
  // where the walk stops can be predicted.
  for (int i = 0; i < 1200; ++i) write(dir / ("f" + std::to_string(10000 + i)));
  const auto [outcome, r] = walk(dir);
  EXPECT_EQ(outcome, WalkOutcome::EntryLimit);
  ASSERT_EQ(r.entries.size(), kWalkMaxEntries);
  EXPECT_EQ(r.entries[0], (OfferEntry{"top", 0, true}));
  EXPECT_EQ(r.entries[1].path, "top/f10000");
  // The folder takes one of the thousand places, which leaves 999 files: f10000 to f10998.
  EXPECT_EQ(r.entries.back().path, "top/f10998");
  EXPECT_EQ(r.sources.size(), r.entries.size());
  // A folder has no source to read from, but it still fills a slot, so that sources[i] belongs to
  // entries[i].
  EXPECT_EQ(r.sources[0], std::nullopt);
  EXPECT_EQ(r.sources[1], dir / "f10000");
}

TEST_F(OfferTree, AFileOverTheSizeLimitIsNotAdded) {
  const fs::path dir = base_ / "big";
  write(dir / "huge.bin", "");
  fs::resize_file(dir / "huge.bin", 3ULL << 30);  // sparse
  const auto [outcome, r] = walk(dir);
  EXPECT_EQ(outcome, WalkOutcome::SizeLimit);
  EXPECT_EQ(names(r), (std::vector<std::string>{"top"}));
  // The folder's entry was made before the file was weighed and remains, while the size of the
  // refused file is not added to the total.
  EXPECT_EQ(r.total_bytes, 0u);
}

TEST_F(OfferTree, FilesMayReachTheSizeLimitExactly) {
  const fs::path dir = base_ / "exact";
  write(dir / "a", "");
  write(dir / "b", "");
  // This leaves room for exactly one byte: b fills it with length 1 and goes over with length 2.
  fs::resize_file(dir / "a", kWalkMaxBytes - 1);
  fs::resize_file(dir / "b", 1);
  auto [outcome, r] = walk(dir);
  EXPECT_EQ(outcome, WalkOutcome::Continue);
  EXPECT_EQ(r.total_bytes, kWalkMaxBytes);
  fs::resize_file(dir / "b", 2);
  std::tie(outcome, r) = walk(dir);
  EXPECT_EQ(outcome, WalkOutcome::SizeLimit);
  // a was taken before b broke the limit, so a walk that stops early keeps the entries it already
  // has.
  EXPECT_EQ(names(r), (std::vector<std::string>{"top", "top/a"}));
}

TEST_F(OfferTree, FoldersAtDepthThirtyTwoAreListedNotEntered) {
  fs::path p = base_ / "chain";
  const fs::path top = p;
  // With the top at depth 0, forty steps reach depth 40, well beyond the limit.
  for (int i = 1; i <= 40; ++i) p /= "d";
  fs::create_directories(p);
  const auto [outcome, r] = walk(top);
  EXPECT_EQ(outcome, WalkOutcome::Continue);
  // Depths 0 to 32.
  ASSERT_EQ(r.entries.size(), 33u);
  std::string deepest = "top";
  for (int i = 1; i <= 32; ++i) deepest += "/d";
  EXPECT_EQ(r.entries.back(), (OfferEntry{deepest, 0, true}));
  // The folder at depth 32 counts as one skip, which stands for everything below it, levels 33 to
  // 40.
  EXPECT_EQ(r.skipped, 1u);
}

TEST_F(OfferTree, LinksInsideAreSkippedAndCountedNeverEntered) {
  const fs::path dir = base_ / "links";
  write(dir / "real.txt", "abc");
  write(base_ / "outside" / "secret.txt");
  fs::create_directory_symlink(base_ / "outside", dir / "to-outside");
  fs::create_symlink(dir / "real.txt", dir / "to-real");
  fs::create_symlink(dir / "missing", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  const auto [outcome, r] = walk(dir);
  EXPECT_EQ(outcome, WalkOutcome::Continue);
  EXPECT_EQ(names(r), (std::vector<std::string>{"top", "top/real.txt"}));
  // These are to-outside, to-real, dangling and the pipe. A link is skipped even when its target
  // is a file in the same folder.
  EXPECT_EQ(r.skipped, 4u);

  // The caller's own entry is taken as a folder when it is a link.
  fs::create_directory_symlink(dir, base_ / "link-to-links");
  const auto [o2, r2] = walk(base_ / "link-to-links");
  EXPECT_EQ(o2, WalkOutcome::Continue);
  EXPECT_EQ(names(r2), (std::vector<std::string>{"top", "top/real.txt"}));
}

TEST_F(OfferTree, TheFilterIsAskedPerChildButNotForLinks) {
  const fs::path dir = base_ / "filtered";
  write(dir / "keep.txt");
  write(dir / "secret" / "key");
  fs::create_symlink(dir / "keep.txt", dir / "link");
  std::vector<std::string> asked;
  WalkResult r;
  const auto outcome = walk_folder(r, dir, *entry_meta(dir), "top", 0, [&](const fs::path& p, const EntryMeta&) {
    asked.push_back(p.filename().string());
    return p.filename() != "secret";
  });
  EXPECT_EQ(outcome, WalkOutcome::Continue);
  // The link is dropped before the filter is asked, and key never comes up because the refused
  // folder is not entered.
  EXPECT_EQ(asked, (std::vector<std::string>{"keep.txt", "secret"}));
  EXPECT_EQ(names(r), (std::vector<std::string>{"top", "top/keep.txt"}));
  // The link and the secret folder count one each; the file inside that folder is not counted
  // separately.
  EXPECT_EQ(r.skipped, 2u);
}

TEST_F(OfferTree, ChildrenComeInPathOrderWhateverTheCreationOrder) {
  const std::vector<std::string> files = {"b/2", "a", "B", "b/1", "a.b", "a b", "c/z/y", "\xC3\xA9"};
  for (const auto& f : files) write(base_ / "one" / f);
  // The second tree is created in reverse, so an order taken over from the file system would be
  // likely to differ between the two.
  for (auto it = files.rbegin(); it != files.rend(); ++it) write(base_ / "two" / *it);
  const auto [o1, r1] = walk(base_ / "one");
  const auto [o2, r2] = walk(base_ / "two");
  EXPECT_EQ(names(r1), names(r2));
  // Names sort by byte: B is 42 and a is 61 in hex, a space (20) precedes a dot (2E), and the
  // accented name starts with C3 and comes last. Each folder is followed at once by its own
  // contents.
  EXPECT_EQ(names(r1), (std::vector<std::string>{"top", "top/B", "top/a", "top/a b", "top/a.b", "top/b", "top/b/1",
                                                 "top/b/2", "top/c", "top/c/z", "top/c/z/y", "top/\xC3\xA9"}));
}

TEST_F(OfferTree, NamesThatAreNotTextGetReplacementCharacters) {
  write(base_ / "odd" / "bad\xFFname");
  const auto [outcome, r] = walk(base_ / "odd");
  EXPECT_EQ(names(r), (std::vector<std::string>{"top", "top/bad\xEF\xBF\xBDname"}));
  // The offered name is repaired text, but the source keeps the raw byte, so it still names the
  // file on disk.
  EXPECT_EQ(r.sources[1], base_ / "odd" / "bad\xFFname");
}

TEST_F(OfferTree, CopiedItemsGetUniqueTopLevelNames) {
  struct Case {
    std::vector<std::string> copied;  // under numbered folders, one each
    std::vector<std::string> want;
  };
  // Names clash without regard to case, beyond ASCII too, and the later one is numbered in its own
  // spelling. The number goes before the last extension, giving "archive.tar (2).gz", while the
  // leading dot of ".profile" starts no extension. In the fifth case "x (2)" is already taken by a
  // copied file, so the second "x" moves on to "x (3)".
  const Case cases[] = {
      {{"a.txt", "A.TXT"}, {"a.txt", "A (2).TXT"}},
      {{"notes", "notes", "notes"}, {"notes", "notes (2)", "notes (3)"}},
      {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (2).gz"}},
      {{".profile", ".profile"}, {".profile", ".profile (2)"}},
      {{"x", "x (2)", "x"}, {"x", "x (2)", "x (3)"}},
      {{"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9"}, {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9 (2)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<fs::path> paths;
    for (const auto& name : c.copied) {
      // n keeps counting across the cases, so each file gets a folder of its own and equal names
      // can exist side by side.
      paths.push_back(base_ / ("src" + std::to_string(n++)) / name);
      write(paths.back());
    }
    SCOPED_TRACE(c.want[0]);
    // An empty filter is accepted and leaves nothing out, as the skip count of 0 confirms.
    const auto got = collect_offer_entries(paths, {});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().top_names, c.want);
    EXPECT_EQ(got.value().skipped, 0u);
  }
}

TEST_F(OfferTree, CollectsFoldersFromDepthOneAndSkipsWhatMayNotGo) {
  write(base_ / "docs" / "a.txt", "12345");
  write(base_ / "docs" / "secret" / "key");
  write(base_ / "one.bin", "xy");
  fs::create_directory_symlink(base_ / "docs", base_ / "shortcut");
  const std::vector<fs::path> paths = {base_ / "missing", base_ / "shortcut", base_ / "docs", base_ / "one.bin",
                                       fs::path("/"), base_ / "docs" / "secret"};
  std::vector<fs::path> asked;
  // Unlike in walk_folder, this filter takes only the path, and it is asked about the copied items
  // themselves as well as their children.
  const auto got = collect_offer_entries(paths, [&](const fs::path& p) {
    asked.push_back(p);
    return p.filename() != "secret";
  });
  ASSERT_TRUE(got.ok());
  const auto& r = got.value();
  EXPECT_EQ(r.top_names, (std::vector<std::string>{"docs", "one.bin"}));
  const std::vector<OfferEntry> want = {{"docs", 0, true}, {"docs/a.txt", 5, false}, {"one.bin", 2, false}};
  EXPECT_EQ(r.entries, want);
  EXPECT_EQ(r.sources, (std::vector<std::optional<fs::path>>{std::nullopt, base_ / "docs" / "a.txt",
                                                              base_ / "one.bin"}));
  // missing, shortcut, the nested secret, "/" and the copied secret.
  EXPECT_EQ(r.skipped, 5u);
  // The missing path and the link are dropped without asking. "/" is asked about and accepted, yet
  // still ends up skipped. docs/secret appears twice, once as a child of docs and once as a copied
  // item.
  EXPECT_EQ(asked, (std::vector<fs::path>{base_ / "docs", base_ / "docs" / "a.txt", base_ / "docs" / "secret",
                                          base_ / "one.bin", "/", base_ / "docs" / "secret"}));
}

// The same chain as in the depth test above, but begun one level deeper, so 32 entries fit instead
// of 33.
TEST_F(OfferTree, ACopiedFolderIsWalkedFromDepthOne) {
  fs::path p = base_ / "chain";
  const fs::path top = p;
  for (int i = 1; i <= 40; ++i) p /= "d";
  fs::create_directories(p);
  const std::vector<fs::path> paths = {top};
  const auto got = collect_offer_entries(paths, {});
  ASSERT_TRUE(got.ok());
  // The copied folder at depth 1, then depths 2 to 32; the last is not entered.
  EXPECT_EQ(got.value().entries.size(), 32u);
  EXPECT_EQ(got.value().skipped, 1u);
}

TEST_F(OfferTree, ATrailingSlashStillNamesTheFolder) {
  write(base_ / "dir" / "f");
  // The path is built from a string to keep the final slash. filename() is empty for such a path,
  // so the name must come from the component before it.
  const std::vector<fs::path> paths = {fs::path(base_.string() + "/dir/")};
  const auto got = collect_offer_entries(paths, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().top_names, (std::vector<std::string>{"dir"}));
}

TEST_F(OfferTree, CollectionErrorsCarryTheirCodes) {
  write(base_ / "target.txt");
  fs::create_symlink(base_ / "target.txt", base_ / "link.txt");
  std::vector<fs::path> paths = {base_ / "link.txt"};
  // The link is skipped, and since nothing else was copied, the call fails instead of returning an
  // empty offer. An empty list of paths fails too.
  auto got = collect_offer_entries(paths, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), OfferError::NothingToSend);
  EXPECT_EQ(offer_error_text(got.error()), "no file to send");
  EXPECT_FALSE(collect_offer_entries(std::vector<fs::path>{}, {}).ok());
  // A pipe alone: reading it need not end, so it is not offered.
  ASSERT_EQ(::mkfifo((base_ / "pipe").c_str(), 0600), 0);
  paths = {base_ / "pipe"};
  got = collect_offer_entries(paths, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), OfferError::NothingToSend);

  // Each folder makes 601 entries including itself, which is under the thousand; the two together
  // make 1202. The limit therefore runs across all copied items and does not start again for each.
  for (int i = 0; i < 600; ++i) write(base_ / "m1" / std::to_string(i));
  for (int i = 0; i < 600; ++i) write(base_ / "m2" / std::to_string(i));
  paths = {base_ / "m1", base_ / "m2"};
  got = collect_offer_entries(paths, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), OfferError::TooManyFiles);
  EXPECT_EQ(offer_error_text(got.error()), "too many files");

  write(base_ / "h1", "");
  write(base_ / "h2", "");
  // Together the files come to 2^31 + 1 bytes; resize_file sets the lengths without the test
  // writing any data.
  fs::resize_file(base_ / "h1", 1ULL << 30);
  fs::resize_file(base_ / "h2", (1ULL << 30) + 1);
  paths = {base_ / "h1", base_ / "h2"};
  got = collect_offer_entries(paths, {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), OfferError::TooLarge);
  EXPECT_EQ(offer_error_text(got.error()), "the files are too large");
}

TEST(OfferManifest, WritesEntriesWithKeysInOrder) {
  const std::vector<OfferEntry> one = {{"x.bin", 10, false}};
  EXPECT_EQ(offer_manifest_json(one), R"({"entries":[{"path":"x.bin","size":10,"dir":false}]})");
  // The second entry has quotes to escape, a byte that is not UTF-8 and must become U+FFFD, and
  // the size 2^64 - 1, which a signed or floating-point conversion would not keep.
  const std::vector<OfferEntry> two = {{"d", 0, true}, {"d/\"q\"\xFF", 18446744073709551615ULL, false}};
  EXPECT_EQ(offer_manifest_json(two),
            "{\"entries\":[{\"path\":\"d\",\"size\":0,\"dir\":true},"
            "{\"path\":\"d/\\\"q\\\"\xEF\xBF\xBD\",\"size\":18446744073709551615,\"dir\":false}]}");
  // No entries still give a complete object with an empty array.
  EXPECT_EQ(offer_manifest_json({}), R"({"entries":[]})");
}

}  // namespace
}  // namespace kestrune::core::clipboard
