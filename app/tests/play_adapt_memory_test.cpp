// adapt-memory.json as the play session reads and stores it: the user's
// folder from the environment and the wall clock injected.

#include <gtest/gtest.h>

#include <chrono>

#include "app/play/adapt_memory.hpp"
#include "app/tests/support/env.hpp"
#include "kestrune-core/config/adapt_memory.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::play {
namespace {

namespace memory = core::config::adapt_memory;

// Seconds, the unit of the stored "at" times.
constexpr std::int64_t kDay = 86400;
// A fixed present, so the ages in the tables do not depend on the real date.
constexpr std::int64_t kNow = 1'800'000'000;

// Points KESTRUNE_HOME at a test folder and starts the clock at kNow. env and file are built from
// home, so home must stay declared before them.
struct Fixture {
  std::filesystem::path home = testing::test_dir();
  core::fs::EnvLookup env = testing::env_of({{"KESTRUNE_HOME", home.string()}});
  std::filesystem::path file = home / "config" / "com.kestrune.app" / "adapt-memory.json";
  platform::sim::ManualClock clock;
  Fixture() { set_now(kNow); }
  void set_now(std::int64_t secs) { clock.set_wall(platform::WallTime(std::chrono::seconds(secs))); }
  void write(const std::string& text) { testing::put(file, text); }
  // One member of the JSON object, without the outer braces, so a test can join several with
  // commas. The key is not escaped.
  std::string entry(std::string_view key, std::int64_t kbps, std::int64_t at) const {
    return "\"" + std::string(key) + "\": {\"kbps\": " + std::to_string(kbps) + ", \"at\": " + std::to_string(at) + "}";
  }
};

TEST(PlayAdaptMemory, LivesInTheUsersFolder) {
  Fixture f;
  EXPECT_EQ(adapt_memory_path(f.env), f.file);
}

TEST(PlayAdaptMemory, FreshnessTable) {
  struct Case {
    const char* name;
    std::string content;  // the whole file; empty: no file
    std::optional<std::uint32_t> want;
  };
  // Used only to build the rows' text; each row is read through a fixture of its own.
  Fixture g;
  // The limit is 30 days, or 2,592,000 s: an age of 2,591,999 s is still used and 2,592,000 s is
  // not. A time in the future counts as fresh. The two-value row is 100,000,000 s old, so its age
  // rejects it, not its form.
  const Case cases[] = {
      {"no file", "", std::nullopt},
      {"29 days old", "{" + g.entry("h", 9000, kNow - 29 * kDay) + "}", 9000},
      {"a second short of 30 days", "{" + g.entry("h", 9000, kNow - 30 * kDay + 1) + "}", 9000},
      {"exactly 30 days old", "{" + g.entry("h", 9000, kNow - 30 * kDay) + "}", std::nullopt},
      {"stored in the future", "{" + g.entry("h", 9000, kNow + 400 * kDay) + "}", 9000},
      {"kbps 0", "{" + g.entry("h", 0, kNow) + "}", std::nullopt},
      {"another target only", "{" + g.entry("H", 9000, kNow) + "}", std::nullopt},
      {"the two-value form, long ago", R"({"h": [4000, 1700000000]})", std::nullopt},
      {"a trailing letter", "{" + g.entry("h", 9000, kNow) + "}x", std::nullopt},
      {"white space after it", "{" + g.entry("h", 9000, kNow) + "} \t\r\n", 9000},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (!c.content.empty()) f.write(c.content);
    EXPECT_EQ(load_adapt_memory("h", f.env, f.clock), c.want) << c.name;
  }
}

TEST(PlayAdaptMemory, TheTwoValueFormReadsLikeTheObject) {
  Fixture f;
  // One day after the stored time, so the age rule does not hide whether the form is understood.
  f.set_now(1700000000 + kDay);
  f.write(R"({"h": [4000, 1700000000]})");
  EXPECT_EQ(load_adapt_memory("h", f.env, f.clock), 4000u);
  // load_file gives the entries with their times and without judging age; freshness is decided in
  // load_adapt_memory.
  EXPECT_EQ(memory::load_file(f.file), (memory::Memory{{"h", memory::Entry{4000, 1700000000}}}));
}

TEST(PlayAdaptMemory, StoreWritesTheGoldenForm) {
  Fixture f;
  store_adapt_memory("123 456 789", 4500, f.env, f.clock);
  // The target is kept exactly as given, inner spaces included. "kbps" comes before "at", and no
  // line break follows the last brace.
  EXPECT_EQ(testing::slurp(f.file), "{\n  \"123 456 789\": {\n    \"kbps\": 4500,\n    \"at\": 1800000000\n  }\n}");
  EXPECT_EQ(load_adapt_memory("123 456 789", f.env, f.clock), 4500u);
  // A later store replaces the entry; no temporary file is left beside it.
  f.set_now(kNow + 10);
  store_adapt_memory("123 456 789", 6000, f.env, f.clock);
  EXPECT_EQ(testing::slurp(f.file), "{\n  \"123 456 789\": {\n    \"kbps\": 6000,\n    \"at\": 1800000010\n  }\n}");
  // Counting every entry of the folder would reveal a leftover temporary file under any name.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(PlayAdaptMemory, StorePrunesOldEntriesOfOtherTargets) {
  Fixture f;
  // One entry on each side of the pruning limit: 91 days goes, 89 stays. That limit is wider than
  // the one for reading, so "kept" survives in the file although a load at kNow would not return
  // it.
  f.write("{" + f.entry("old", 100, kNow - 91 * kDay) + ", " + f.entry("kept", 200, kNow - 89 * kDay) + "}");
  store_adapt_memory("new", 700, f.env, f.clock);
  EXPECT_EQ(memory::load_file(f.file), (memory::Memory{{"kept", memory::Entry{200, kNow - 89 * kDay}},
                                                       {"new", memory::Entry{700, kNow}}}));
  // The entry just stored stays even when the clock stands before 1970.
  Fixture early;
  // A negative wall time is stored as 0. The new entry must survive the pruning done in the same
  // call.
  early.set_now(-50);
  store_adapt_memory("h", 300, early.env, early.clock);
  EXPECT_EQ(memory::load_file(early.file), (memory::Memory{{"h", memory::Entry{300, 0}}}));
}

TEST(PlayAdaptMemory, DamagedFileIsRewrittenWithTheNewEntryAlone) {
  // Two of these are valid JSON with one malformed entry: "at" is missing, or the pair has a
  // single value. One such entry spoils the whole file, so nothing is taken over from it.
  const std::string damaged[] = {R"({"a": {"kbps": 1, "at": 1}}x)", R"({"a": {"kbps": 1}})", "not json",
                                 R"({"a": [1]})"};
  for (const std::string& bad : damaged) {
    Fixture f;
    f.write(bad);
    EXPECT_FALSE(load_adapt_memory("a", f.env, f.clock)) << bad;
    store_adapt_memory("b", 800, f.env, f.clock);
    EXPECT_EQ(memory::load_file(f.file), (memory::Memory{{"b", memory::Entry{800, kNow}}})) << bad;
  }
}

TEST(PlayAdaptMemory, NothingHappensForAnEmptyTargetOrRateZero) {
  // The user's folder does not exist: anything that reached the file would create it.
  Fixture f;
  const auto absent = f.home / "absent";
  const auto env = testing::env_of({{"KESTRUNE_HOME", absent.string()}});
  store_adapt_memory("", 5000, env, f.clock);
  store_adapt_memory("h", 0, env, f.clock);
  EXPECT_FALSE(std::filesystem::exists(absent));

  // An existing file stays as it was, byte for byte.
  const std::string before = "{" + f.entry("h", 1, kNow) + "}";
  // This text is on one line, unlike the indented form a store writes, so even a rewrite with
  // equal entries would show up in the comparison.
  f.write(before);
  store_adapt_memory("", 5000, f.env, f.clock);
  store_adapt_memory("h", 0, f.env, f.clock);
  EXPECT_EQ(testing::slurp(f.file), before);
}

}  // namespace
}  // namespace kestrune::app::play
