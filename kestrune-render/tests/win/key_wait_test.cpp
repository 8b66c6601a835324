// Skipping to the next key unit after the queue lost a unit that later ones
// may refer to: what goes to the decoder, and when the need is said.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kestrune-render/win/key_wait.hpp"

namespace kestrune::render::win {
namespace {

using namespace std::chrono_literals;

stream::TakenAccessUnits taken_of(const std::vector<bool>& keys, std::optional<std::size_t> gap_at,
                                  std::uint32_t first_ts = 0) {
  stream::TakenAccessUnits t;
  std::uint32_t ts = first_ts;
  for (bool key : keys) {
    t.entries.push_back({stream::AccessUnit{Bytes(10, 1), ts++, key}, 10, key});
    t.total_bytes += 10;
  }
  t.gap_at = gap_at;
  return t;
}

std::vector<std::uint32_t> stamps(const stream::TakenAccessUnits& t) {
  std::vector<std::uint32_t> out;
  for (const auto& e : t.entries) out.push_back(e.unit.rtp_timestamp);
  return out;
}

TEST(KeyWait, WhatGoesToTheDecoder) {
  struct Case {
    const char* what;
    bool waiting_before;
    std::vector<bool> keys;
    std::optional<std::size_t> gap_at;
    std::vector<std::uint32_t> decoded;
    bool waiting_after;
  };
  const std::vector<Case> cases = {
      {"no gap, no wait", false, {true, false, false}, std::nullopt, {0, 1, 2}, false},
      {"a gap at the front: everything up to the key unit goes", false, {false, false, true, false}, 0, {2, 3}, false},
      {"a gap at the front and no key unit", false, {false, false, false}, 0, {}, true},
      {"a gap in the middle: what precedes it is decoded", false, {true, false, false, false}, 2, {0, 1}, true},
      {"a gap behind everything taken", false, {true, false}, 2, {0, 1}, true},
      {"already waiting: a key unit ends it", true, {false, true, false}, std::nullopt, {1, 2}, false},
      {"already waiting, nothing but dependants", true, {false, false}, std::nullopt, {}, true},
      {"already waiting and a gap later", true, {false, true, false, false}, 3, {1, 2}, true},
      {"a gap that falls on a key unit", false, {false, true, false}, 1, {0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyWait wait;
    wait.waiting = c.waiting_before;
    auto taken = taken_of(c.keys, c.gap_at);
    const std::size_t discarded = skip_to_key(wait, taken, platform::MonoTime{}, {});
    EXPECT_EQ(stamps(taken), c.decoded);
    EXPECT_EQ(discarded, c.keys.size() - c.decoded.size());
    EXPECT_EQ(taken.total_bytes, 10 * c.decoded.size());
    EXPECT_EQ(wait.waiting, c.waiting_after);
  }
}

TEST(KeyWait, TheNeedIsSaidAtOnceThenOnceASecondUntilAKeyUnit) {
  std::vector<std::string> status;
  const StatusSink sink = [&](std::string_view l) { status.emplace_back(l); };
  KeyWait wait;
  platform::MonoTime now{std::chrono::seconds(50)};

  auto first = taken_of({false, false}, 0);
  skip_to_key(wait, first, now, sink);
  EXPECT_EQ(status, std::vector<std::string>{std::string(kVidsinkNeedKey)});
  EXPECT_EQ(wait.skipped, 2u);
  EXPECT_EQ(key_wait_reason(wait), std::string(kWaitingForKey) + "2");

  // Passes without units, and with more dependants, within the second: nothing more.
  for (int i = 0; i < 40; ++i) {
    now += 20ms;
    auto none = taken_of({}, std::nullopt);
    skip_to_key(wait, none, now, sink);
  }
  auto more = taken_of({false}, std::nullopt, 2);
  skip_to_key(wait, more, now, sink);
  EXPECT_EQ(status.size(), 1u);
  EXPECT_EQ(wait.skipped, 3u);
  now += 200ms;  // a second after the first word
  auto later = taken_of({}, std::nullopt);
  skip_to_key(wait, later, now, sink);
  EXPECT_EQ(status.size(), 2u);

  // The key unit ends the wait; a later gap is a new one, said at once.
  auto key = taken_of({true, false}, std::nullopt, 3);
  skip_to_key(wait, key, now, sink);
  EXPECT_FALSE(wait.waiting);
  EXPECT_EQ(stamps(key), (std::vector<std::uint32_t>{3, 4}));
  now += 10ms;
  auto again = taken_of({false}, 0, 5);
  skip_to_key(wait, again, now, sink);
  EXPECT_EQ(status.size(), 3u);
  EXPECT_EQ(wait.skipped, 1u) << "counted afresh";
}

}  // namespace
}  // namespace kestrune::render::win
