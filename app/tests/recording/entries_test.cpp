/*
 * Checks, byte for byte, the JSON text that entries_json and entry_json write for recording
 * entries. One table of cases feeds one loop: a case's entries are written, compared with the
 * expected text, then parsed and written again to show that nothing changes on the way. A case
 * with a single entry also runs through entry_json, which ties the two writers together.
 */
#include "app/recording/entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrune-core/json/value.hpp"

namespace kestrune::app::recording {
namespace {

struct EntriesCase {
  const char* name;
  std::vector<HostRecordingEntry> entries;
  std::string text;
};

TEST(HostRecordingEntries, ExactTexts) {
  const std::vector<EntriesCase> cases = {
      {"empty list", {}, "[]"},
      {"viewer only", {{7, true, false, ""}}, R"([{"sid":7,"client":true,"host":false,"file":""}])"},
      {"started without a file", {{8, false, true, ""}}, R"([{"sid":8,"client":false,"host":true,"file":""}])"},
      {"after the stop", {{8, true, false, ""}}, R"([{"sid":8,"client":true,"host":false,"file":""}])"},
      {"a Windows path", {{9, false, true, R"(C:\Users\bo\Videos\Kestrune\a.mp4)"}},
       R"([{"sid":9,"client":false,"host":true,"file":"C:\\Users\\bo\\Videos\\Kestrune\\a.mp4"}])"},
      {"non-ASCII and slashes unchanged", {{10, false, true, "/home/r\xC3\xA9mi/Videos/a \"b\".mp4"}},
       "[{\"sid\":10,\"client\":false,\"host\":true,\"file\":\"/home/r\xC3\xA9mi/Videos/a \\\"b\\\".mp4\"}]"},
      {"control characters", {{11, false, true, std::string("a\nb\x01", 4)}},
       R"([{"sid":11,"client":false,"host":true,"file":"a\nb\u0001"}])"},
      {"twenty digits", {{18446744073709551615ULL, true, true, "f"}},
       R"([{"sid":18446744073709551615,"client":true,"host":true,"file":"f"}])"},
      {"order kept", {{5, true, false, ""}, {3, false, true, "x"}},
       R"([{"sid":5,"client":true,"host":false,"file":""},{"sid":3,"client":false,"host":true,"file":"x"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = entries_json(c.entries);
    EXPECT_EQ(text, c.text);
    // The event path carries a parsed value: reading and writing it again must give the same bytes.
    auto parsed = core::json::Value::parse(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().to_text(), text);
    if (c.entries.size() == 1) {
      const auto one = entry_json(c.entries.front());
      // The list form is the entry in brackets, so the two writers must agree on each field.
      EXPECT_EQ("[" + one + "]", text);
      auto one_parsed = core::json::Value::parse(one);
      ASSERT_TRUE(one_parsed.ok());
      EXPECT_EQ(one_parsed.value().to_text(), one);
    }
  }
}

}  // namespace
}  // namespace kestrune::app::recording
