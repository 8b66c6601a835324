/*
 * Pins the JSON form of the manifest from both sides: read turns text into entries or an error,
 * and to_text writes the compact form that read accepts again. Unknown keys are skipped, while a
 * wrong type, a missing required key or a repeated key in an entry fails the whole read. Exact
 * bytes are compared, and for several errors exact messages, so a change of key order or wording
 * shows here.
 */
#include "kestrune-core/config/manifest.hpp"

#include <gtest/gtest.h>

namespace kestrune::core::config::manifest {
namespace {

TEST(ManifestRead, Accepted) {
  // The first entry gives just a path, so size 0 and dir false are the defaults; the last size is
  // the largest a uint64 holds.
  auto r = read(R"( {"entries":[{"path":"a"},{"dir":true,"path":"d","size":0,"x":{}},)"
                R"({"path":"d/f.bin","size":18446744073709551615}],"note":1} )");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[0], (Entry{"a", 0, false}));
  EXPECT_EQ(r->entries[1], (Entry{"d", 0, true}));
  EXPECT_EQ(r->entries[2], (Entry{"d/f.bin", UINT64_MAX, false}));
  EXPECT_TRUE(read(R"({"entries":[]})")->entries.empty());
}

TEST(ManifestRead, RejectedWithTheReadersText) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: any message
  };
  const Case cases[] = {
      {"{}", "missing field `entries`"},
      {R"({"entries":[{"path":"a","size":-1}]})", ""},
      {R"({"entries":[{"path":"a","size":1.5}]})", ""},
      {R"({"entries":[{"path":"a","size":"10"}]})", ""},
      {R"({"entries":[{"path":"a","path":"b"}]})", "`entries`: duplicate field `path`"},
      {R"({"entries":[{"size":1}]})", "`entries`: missing field `path`"},
      {R"({"entries":[{"path":"a","dir":0}]})", ""},
      {R"({"entries":["a"]})", ""},
      {R"({"entries":{}})", ""},
      {R"([])", ""},
      {R"({"entries":[]} x)", json::msg::kTrailingCharacters},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
  // The message alone carries no position; bad_list_text adds the prefix and the place. The object
  // ends at column 14 and a space follows, so the x is at 16.
  auto bad = read(R"({"entries":[]} x)");
  EXPECT_EQ(bad_list_text(bad.error()),
            std::string(kBadListPrefix) + std::string(json::msg::kTrailingCharacters) + " at line 1 column 16");
}

TEST(ManifestWrite, CompactGolden) {
  const Manifest m{{Entry{"top", 0, true}, Entry{"top/a \"b\".txt", 12345, false}}};
  EXPECT_EQ(to_text(m), R"({"entries":[{"path":"top","size":0,"dir":true},{"path":"top/a \"b\".txt","size":12345,"dir":false}]})");
  EXPECT_EQ(to_text(Manifest{}), R"({"entries":[]})");
  EXPECT_EQ(*read(to_text(m)), m);
}

}  // namespace
}  // namespace kestrune::core::config::manifest
