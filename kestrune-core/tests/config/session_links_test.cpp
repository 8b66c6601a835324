/*
 * Follows session links from JSON text to entries, back to indented text, and through a file on
 * disk. read reports an error for bad text, while load_file turns a missing or bad file into an
 * empty list. The secret and the claimed flag live in memory alone, so an entry that carries them
 * does not come back equal after a round trip. The helpers build input by editing one valid entry,
 * which leaves a single thing wrong in a rejected case.
 */
#include "kestrune-core/config/session_links.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/config/support.hpp"
#include "platform/files.hpp"

namespace kestrune::core::config::session_links {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

// Kept without spaces, since entry_with and the missing_url case find their place by exact
// substrings.
constexpr std::string_view kEntry =
    R"({"id":"L1","digest":"ab","expires_at":1700000000000,"created_at":0,"ask":true,"url":"https://x.test/l/L1"})";

std::string file_with(std::string_view entry) { return R"({"links":[)" + std::string(entry) + "]}"; }

// Returns kEntry with the raw JSON value of one key replaced. The 3 added to the key length covers
// its two quotes and the colon: for ask, the value starts 6 characters after the opening quote.
// The old value ends at the next comma or brace, so it must contain neither, and the key must be
// present in kEntry. A new string value needs its own quotes.
std::string entry_with(std::string_view key, std::string_view value) {
  std::string e(kEntry);
  const auto at = e.find("\"" + std::string(key) + "\":");
  const auto start = at + key.size() + 3;
  const auto end = e.find_first_of(",}", start);
  return e.replace(start, end - start, value);
}

TEST(SessionLinksRead, AcceptedAndEmptyForms) {
  for (auto text : {"{}", R"({"links":[]})", R"({"other":null})"}) {
    auto r = read(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->links.empty());
  }
  // Both entries have the id L1, so read does not demand unique ids; an expiry of 0 is accepted as
  // well.
  auto r = read(file_with(std::string(kEntry) + "," + entry_with("expires_at", "0")));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->links.size(), 2u);
  EXPECT_EQ(r->links[0], (Entry{"L1", "ab", 1700000000000, 0, true, "https://x.test/l/L1", "", false}));
  EXPECT_EQ(r->links[1].expires_at, 0u);
  auto max = read(file_with(entry_with("created_at", "18446744073709551615")));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->links[0].created_at, UINT64_MAX);
}

TEST(SessionLinksRead, Rejected) {
  std::string missing_url(kEntry);
  // url is the last key, so the cut also takes the closing brace, which is then put back.
  missing_url.erase(missing_url.find(",\"url\""), std::string::npos).append("}");
  // Numbers must be plain unsigned integers: a fraction or an exponent fails even where the value
  // is whole, and 18446744073709551616 is one more than a uint64 holds.
  const std::string cases[] = {
      "",
      "null",
      R"({"links":null})",
      "\xEF\xBB\xBF{}",
      R"({"links":[],"links":[]})",
      R"({} x)",
      file_with(entry_with("expires_at", "1.7e12")),
      file_with(entry_with("expires_at", "1700000000000.0")),
      file_with(entry_with("expires_at", "-1")),
      file_with(entry_with("created_at", "18446744073709551616")),
      file_with(entry_with("ask", "1")),
      file_with(entry_with("id", "null")),
      file_with(missing_url),
      file_with(std::string(kEntry) + ",5"),
      file_with(R"(["L1","ab",1,2,true,"u"])"),
      file_with(std::string(kEntry).insert(1, R"("id":"x",)")),
  };
  for (const auto& text : cases) EXPECT_FALSE(read(text).ok()) << text;
}

constexpr std::string_view kEmptyGolden = "{\n  \"links\": []\n}";
constexpr std::string_view kTwoGolden = R"({
  "links": [
    {
      "id": "L1",
      "digest": "ab",
      "expires_at": 1700000000000,
      "created_at": 0,
      "ask": true,
      "url": "https://x.test/l/L1"
    },
    {
      "id": "L\"2\n",
      "digest": "cd",
      "expires_at": 18446744073709551615,
      "created_at": 5,
      "ask": false,
      "url": "ü"
    }
  ]
})";

TEST(SessionLinksWrite, GoldenFormsAndRoundTrip) {
  EXPECT_EQ(to_text({}), kEmptyGolden);
  const std::vector<Entry> links = {{"L1", "ab", 1700000000000, 0, true, "https://x.test/l/L1", "secret!", true},
                                    {"L\"2\n", "cd", UINT64_MAX, 5, false, "ü", "", false}};
  EXPECT_EQ(to_text(links), kTwoGolden);
  auto back = read(to_text(links));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->links.size(), 2u);
  // The secret and the claimed flag are never stored.
  EXPECT_EQ(back->links[0], (Entry{"L1", "ab", 1700000000000, 0, true, "https://x.test/l/L1", "", false}));
  // This entry has an empty secret and is not claimed, so it survives the round trip unchanged.
  EXPECT_EQ(back->links[1], links[1]);
  EXPECT_TRUE(read(to_text({}))->links.empty());
}

TEST(SessionLinksStore, WritesSecretFileAndLoadsSilently) {
  TempDir dir;
  const auto path = dir / "cfg" / std::string(kFileName);
  EXPECT_TRUE(load_file(path).empty());
  // Secret and claimed flag stay at their defaults here, or the comparison after loading would
  // fail.
  const std::vector<Entry> links = {{"L1", "ab", 1, 0, true, "u", "", false}};
  ASSERT_TRUE(write_store(path, links).ok());
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(*platform::mode_of(path) & 0777, 0600u);
  EXPECT_EQ(load_file(path), links);

  // An entry with an extra key loses it at the next write.
  write_plain(path, file_with(std::string(kEntry).insert(1, R"("note":[1],)")));
  const auto loaded = load_file(path);
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_TRUE(save(path, loaded));
  EXPECT_EQ(read_file(path).find("note"), std::string::npos);

  write_plain(path, "{\"links\":null}");
  EXPECT_TRUE(load_file(path).empty());

  // A failing write is logged.
  log::CaptureSink cap;
  // A regular file stands where the parent folder would have to be, so the save cannot succeed.
  const auto blocked = dir / "file-not-folder";
  write_plain(blocked, "x");
  EXPECT_FALSE(save(blocked / std::string(kFileName), links));
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kWriteFailedLog), 1u);
}

}  // namespace
}  // namespace kestrune::core::config::session_links
