/*
 * Checks a JSON file that remembers a rate in kbps and a Unix time for each key. The tests use a
 * temporary folder and a clock set by hand, so ages are exact and nothing waits for real time. A
 * lookup gives nothing for an entry 30 days old or more, while a save reads the file, drops
 * entries older than 90 days, adds its own and writes the result back. The last test does this
 * from several threads at once, which keeps all entries only if one save's read and write are not
 * interleaved with another's.
 */
#include "kestrune-core/config/adapt_memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrune-core/tests/config/support.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::core::config::adapt_memory {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

constexpr std::uint64_t kDay = 86400;
constexpr std::uint64_t kNow = 1'800'000'000;

struct Fixture {
  TempDir dir;
  // Built from dir, so dir must stay declared before it: members are initialised in the order of
  // declaration.
  std::filesystem::path path = dir / "cfg" / std::string(kFileName);
  platform::sim::ManualClock clock;
  Fixture() { set_now(kNow); }
  void set_now(std::uint64_t secs) {
    clock.set_wall(platform::WallTime(std::chrono::seconds(static_cast<std::int64_t>(secs))));
  }
  void store(std::string_view text) { write_plain(path, text); }
};

// Builds the text of a file with a single entry: one("h", 1, 5) gives {"h":{"kbps":1,"at":5}}. The
// key is not escaped, so it must not hold quotes or backslashes.
std::string one(std::string_view key, std::uint64_t kbps, std::uint64_t at) {
  return "{\"" + std::string(key) + "\":{\"kbps\":" + std::to_string(kbps) + ",\"at\":" + std::to_string(at) + "}}";
}

TEST(AdaptMemoryLookup, AgeTable) {
  struct Case {
    std::int64_t age;  // seconds before now; negative is in the future
    std::uint32_t kbps;
    std::optional<std::uint32_t> want;
  };
  // The limit itself is already too old: at 2591999 seconds the rate is still given, at 2592000 it
  // is not. A time in the future counts as fresh, and a stored rate of zero reads as nothing.
  const Case cases[] = {
      {0, 9000, 9000},
      {29 * kDay, 9000, 9000},
      {30 * kDay - 1, 9000, 9000},
      {30 * kDay, 9000, std::nullopt},
      {31 * kDay, 9000, std::nullopt},
      {-5 * static_cast<std::int64_t>(kDay), 9000, 9000},
      {kDay, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The subtraction is done in signed numbers because age may be negative: five days ahead gives
    // 1800000000 + 432000 = 1800432000.
    f.store(one("host-1", c.kbps, static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.age)));
    EXPECT_EQ(load_adapt_memory(f.path, "host-1", f.clock), c.want) << c.age;
    // Keys are matched with their case, so the same name in capitals finds nothing.
    EXPECT_FALSE(load_adapt_memory(f.path, "HOST-1", f.clock));
  }
}

TEST(AdaptMemoryRead, Table) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // An entry may also be an array of exactly two numbers, the rate first and the time second. A
  // repeated key at the top level is accepted and the later entry wins, but a repeated member
  // inside an entry fails the text.
  const Case cases[] = {
      {"{}", true},
      {R"({"h":{"kbps":4294967295,"at":18446744073709551615}})", true},
      {R"({"h":{"kbps":1,"at":2,"note":"x"}})", true},
      {R"({"h":{"kbps":1,"at":1},"h":{"kbps":2,"at":2}})", true},
      {R"({"h":{"kbps":-5,"at":1}})", false},
      {R"({"h":{"kbps":4294967296,"at":1}})", false},
      {R"({"h":{"kbps":1}})", false},
      {R"({"h":{"kbps":1,"at":1.0}})", false},
      {R"({"h":{"kbps":1,"at":"1"}})", false},
      {R"({"h":{"kbps":1,"kbps":1,"at":1}})", false},
      {R"({"h":[1,1]})", true},
      {R"({"h":[1]})", false},
      {R"({"h":[1,2,3]})", false},
      {R"({"h":[1,"2"]})", false},
      {R"({"h":null})", false},
      {R"([])", false},
      {R"({} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(read(R"({"h":{"kbps":1,"at":1},"h":{"kbps":2,"at":2}})")->at("h"), (Entry{2, 2}));
  EXPECT_EQ(read(R"({"h":[4000,1700000000]})")->at("h"), (Entry{4000, 1700000000}));
}

TEST(AdaptMemoryStore, WritesPrunesAndDropsUnknownKeys) {
  Fixture f;
  // The first entry is one second past 90 days and must go; the second is exactly 90 days old and
  // must stay, though without its extra member.
  f.store("{\"old\":{\"kbps\":100,\"at\":" + std::to_string(kNow - 90 * kDay - 1) + "},\"edge\":{\"kbps\":200,\"at\":" +
          std::to_string(kNow - 90 * kDay) + ",\"extra\":true}}");
  save_adapt_memory(f.path, "new", 5000, f.clock);
  EXPECT_EQ(read_file(f.path), "{\n  \"edge\": {\n    \"kbps\": 200,\n    \"at\": " + std::to_string(kNow - 90 * kDay) +
                                   "\n  },\n  \"new\": {\n    \"kbps\": 5000,\n    \"at\": " + std::to_string(kNow) +
                                   "\n  }\n}");
  EXPECT_EQ(load_adapt_memory(f.path, "new", f.clock), 5000u);
  EXPECT_EQ(to_text({}), "{}");
}

TEST(AdaptMemoryStore, NothingForEmptyKeyOrZeroRate) {
  Fixture f;
  const std::string before = one("h", 1, kNow);
  f.store(before);
  save_adapt_memory(f.path, "", 5000, f.clock);
  save_adapt_memory(f.path, "h2", 0, f.clock);
  EXPECT_EQ(read_file(f.path), before);
}

TEST(AdaptMemoryStore, BadFileIsReplacedByTheNewEntryAlone) {
  // None of these texts parses: one has a negative rate, one lacks the time and one is an array.
  // The save then starts from an empty memory.
  for (std::string_view bad : {R"({"a":{"kbps":-5,"at":1},"b":{"kbps":1,"at":1}})", R"({"a":{"kbps":5}})", "[]"}) {
    Fixture f;
    f.store(bad);
    EXPECT_FALSE(load_adapt_memory(f.path, "b", f.clock));
    save_adapt_memory(f.path, "c", 700, f.clock);
    auto m = read(read_file(f.path));
    ASSERT_TRUE(m.ok()) << bad;
    EXPECT_EQ(*m, (Memory{{"c", Entry{700, kNow}}})) << bad;
  }
}

TEST(AdaptMemoryStore, EarlyClockPrunesNothing) {
  Fixture f;
  // The clock reads less than the 7776000 seconds of the 90 days, so an unsigned subtraction of
  // one from the other would wrap and make the entry at time 0 look too old.
  f.set_now(1000);
  f.store(one("a", 1, 0));
  save_adapt_memory(f.path, "b", 2, f.clock);
  EXPECT_EQ(*read(read_file(f.path)), (Memory{{"a", Entry{1, 0}}, {"b", Entry{2, 1000}}}));
  // A time before 1970 becomes 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(unix_seconds(platform::WallTime(std::chrono::seconds(-5))), 0u);
}

TEST(AdaptMemoryStore, ConcurrentStoresKeepEveryEntry) {
  Fixture f;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // fixture may be shared by reference since the threads are joined before it goes.
    threads.emplace_back([&, i] { save_adapt_memory(f.path, "host-" + std::to_string(i), 100 + i, f.clock); });
  }
  for (auto& t : threads) t.join();
  auto m = read(read_file(f.path));
  ASSERT_TRUE(m.ok());
  // If two saves read the same old file, the later write would lose the other's entry and the
  // count would fall below eight.
  EXPECT_EQ(m->size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace kestrune::core::config::adapt_memory
