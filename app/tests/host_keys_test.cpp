// Account device keys: the device objects that count, the map from two
// answers, and the cache's 300 s rule on a manual clock.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/host_keys/device_key.hpp"
#include "app/host_keys/device_key_cache.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::host_keys {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

constexpr std::string_view kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The bytes that kKeyHex spells. The pattern 00, 11 up to ff repeats after 16 bytes: index 10
// gives 0xaa and index 17 gives 0x11.
proto::PublicKey key_bytes() {
  proto::PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  return k;
}

// Filling the key with one byte makes keys for different b unequal, so a lookup shows which entry
// answered.
proto::PublicKey key_of(std::uint8_t b) {
  proto::PublicKey k{};
  k.fill(b);
  return k;
}

// Bad test JSON is reported as a failure and replaced by a default Value, so value() is not called
// on a failed result and the remaining cases still run.
Value parse(std::string_view text) {
  auto v = Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value();
}

std::string upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(ParseDeviceKey, WhatMakesADeviceUsable) {
  const std::string key(kKeyHex);
  struct Case {
    const char* name;
    std::string object;
    std::optional<DeviceKey> want;
  };
  auto dev = [&](std::string members) { return "{" + members + "}"; };
  // The two expected results differ in the flag alone. It is true for an integer protocol of 6 or
  // more; text "6", 6.5, 6.0, -1, null and a missing member give false but leave the device
  // usable. A bad key or relay id, by contrast, makes the whole object unusable.
  const DeviceKey v6{123456789, true, key_bytes()};
  const DeviceKey v5{123456789, false, key_bytes()};
  // The malformed keys fail for one reason at a time. The one with "g" in front has 1 + 63
  // characters and the one with an inner blank 32 + 1 + 31, so both keep the right length of 64
  // and fail on the character itself. Blanks around the key are trimmed before the length counts.
  const Case cases[] = {
      {"protocol 6", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":6)"), v6},
      {"protocol 7", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":7)"), v6},
      {"upper-case hex", dev(R"("relay_id":"123456789","public_key":")" + upper(key) + R"(","protocol":6)"), v6},
      {"blanks around the key", dev(R"("relay_id":"123456789","public_key":" \t)" + key + R"(\n ","protocol":6)"), v6},
      {"grouped relay id", dev(R"("relay_id":"123 456 789","public_key":")" + key + R"(","protocol":6)"), v6},
      {"protocol 5", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":5)"), v5},
      {"protocol as text", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":"6")"), v5},
      {"protocol 6.5", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":6.5)"), v5},
      {"protocol 6.0", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":6.0)"), v5},
      {"protocol -1", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":-1)"), v5},
      {"protocol missing", dev(R"("relay_id":"123456789","public_key":")" + key + R"(")"), v5},
      {"protocol null", dev(R"("relay_id":"123456789","public_key":")" + key + R"(","protocol":null)"), v5},
      {"63 characters", dev(R"("relay_id":"123456789","public_key":")" + key.substr(1) + R"(")"), std::nullopt},
      {"65 characters", dev(R"("relay_id":"123456789","public_key":")" + key + R"(0")"), std::nullopt},
      {"a non-hex character", dev(R"("relay_id":"123456789","public_key":"g)" + key.substr(1) + R"(")"),
       std::nullopt},
      {"a blank inside the key",
       dev(R"("relay_id":"123456789","public_key":")" + key.substr(0, 32) + " " + key.substr(33) + R"(")"),
       std::nullopt},
      {"key missing", dev(R"("relay_id":"123456789")"), std::nullopt},
      {"key not a text", dev(R"("relay_id":"123456789","public_key":42)"), std::nullopt},
      {"eight-digit relay id", dev(R"("relay_id":"12345678","public_key":")" + key + R"(")"), std::nullopt},
      {"relay id as a number", dev(R"("relay_id":123456789,"public_key":")" + key + R"(")"), std::nullopt},
      {"relay id missing", dev(R"("public_key":")" + key + R"(")"), std::nullopt},
      {"not an object", "[\"123456789\"]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_key(parse(c.object)), c.want) << c.name;
}

TEST(OnlineDeviceKeys, OnlyOnlineObjectsThatParseInOrder) {
  const std::string key(kKeyHex);
  // Two entries qualify, the first and the last. "online" has to be the JSON value true: false, a
  // missing member, the text "true" and the number 1 are all left out. The device inside the
  // nested array is not searched for, and the last entry has no protocol, so its flag is false.
  const Value list = parse(R"([
    {"online": true, "relay_id": "100000001", "public_key": ")" + upper(key) + R"(", "protocol": 6},
    {"online": false, "relay_id": "100000002", "public_key": ")" + key + R"("},
    {"relay_id": "100000003", "public_key": ")" + key + R"("},
    {"online": "true", "relay_id": "100000004", "public_key": ")" + key + R"("},
    {"online": 1, "relay_id": "100000005", "public_key": ")" + key + R"("},
    "100000006",
    null,
    [{"online": true, "relay_id": "100000007", "public_key": ")" + key + R"("}],
    {"online": true, "relay_id": "100000008", "public_key": "short"},
    {"online": true, "relay_id": "100000009", "public_key": ")" + key + R"("}
  ])");
  const std::vector<DeviceKey> want{{100000001, true, key_bytes()}, {100000009, false, key_bytes()}};
  EXPECT_EQ(device_keys_of(list), want);
  EXPECT_EQ(online_device_keys(*list.if_array()), want);
  // device_keys_of expects the list itself. An object with a "devices" member yields nothing here,
  // because unwrapping that member is done by key_map_of_answers.
  for (const char* other : {"{}", "null", "\"devices\"", "7", R"({"devices":[]})"}) {
    EXPECT_TRUE(device_keys_of(parse(other)).empty()) << other;
  }
}

TEST(KeyMapOfAnswers, TheSecondAnswerReplacesTheFirst) {
  auto answer = [](std::string devices) { return parse(R"({"devices":[)" + devices + "]}"); };
  // Renders an online device whose key is key_of(key) in hex. Protocol 6 should come back with the
  // flag true and protocol 5 with false, so the expected maps can show which entry won.
  auto device = [](std::uint32_t id, std::uint8_t key, int protocol) {
    return R"({"online":true,"relay_id":")" + std::to_string(id) + R"(","public_key":")" + to_hex(key_of(key)) +
           R"(","protocol":)" + std::to_string(protocol) + "}";
  };
  // Device 100000002 appears three times across the answers: with keys 2 and 3 in the first and
  // key 4 in the second. The key found in the map therefore names the entry that was kept.
  const Value first = answer(device(100000001, 1, 6) + "," + device(100000002, 2, 6) + "," + device(100000002, 3, 5));
  const Value second = answer(device(100000002, 4, 6) + "," + device(100000003, 5, 5));

  // Replacement works per device, not per map: 100000001 survives from the first answer, 100000002
  // takes key 4 from the second, and 100000003 is added.
  const DeviceKeyMap both = key_map_of_answers(first, &second);
  EXPECT_EQ(both, (DeviceKeyMap{{100000001, {100000001, true, key_of(1)}},
                                {100000002, {100000002, true, key_of(4)}},
                                {100000003, {100000003, false, key_of(5)}}}));
  // Without a second answer, and within one list the later entry wins too.
  EXPECT_EQ(key_map_of_answers(first, nullptr),
            (DeviceKeyMap{{100000001, {100000001, true, key_of(1)}}, {100000002, {100000002, false, key_of(3)}}}));
  // An answer without a usable "devices" member adds nothing.
  const Value broken = parse(R"({"devices":{"online":true}})");
  // The "devices" member is an object here, not a list, and is not read as a single device. The
  // two entries counted are 100000002 and 100000003 from the second answer.
  EXPECT_EQ(key_map_of_answers(broken, &second).size(), 2u);
  EXPECT_TRUE(key_map_of_answers(parse("[]"), nullptr).empty());
}

class KeyCache : public ::testing::Test {
 protected:
  // Declared before the cache, so the clock exists when the cache is built and outlives it. Later
  // advances of this clock are what age the cache's contents.
  platform::sim::ManualClock clock;
  DeviceKeyCache cache{clock};
};

// The second argument says whether a refresh is allowed. Unknown means that the cache cannot
// answer, KnownAbsent that the device is known to be missing. With nothing loaded the answer is
// Unknown even without a refresh, since an empty cache proves nothing about a device.
TEST_F(KeyCache, EmptyIsUnknownForEveryDevice) {
  EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(Unknown{}));
  EXPECT_EQ(cache.cached_key(100000001, false), CachedKey(Unknown{}));
}

TEST_F(KeyCache, SeededByADeviceListAMissingDeviceIsFetchedAtOnce) {
  const std::vector<DeviceKey> listed{{100000001, true, key_of(1)}};
  cache.add_listed(listed);
  // A listed device: its key, no fetch.
  EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(KnownKey{key_of(1), true}));
  // The seed's instant is already 300 s old: a missing device may be fetched now.
  EXPECT_EQ(cache.cached_key(100000002, true), CachedKey(Unknown{}));
  // Without a refresh, a loaded cache reports a missing device as absent however old its instant
  // is.
  EXPECT_EQ(cache.cached_key(100000002, false), CachedKey(KnownAbsent{}));

  // A second list adds (same id replaced) and keeps the instant.
  const std::vector<DeviceKey> more{{100000001, false, key_of(9)}, {100000003, true, key_of(3)}};
  cache.add_listed(more);
  // The whole entry is replaced: both the key and the flag come from the second list.
  EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(KnownKey{key_of(9), false}));
  EXPECT_EQ(cache.cached_key(100000003, true), CachedKey(KnownKey{key_of(3), true}));
  EXPECT_EQ(cache.cached_key(100000002, true), CachedKey(Unknown{}));
}

TEST_F(KeyCache, AFetchTenSecondsAgoKnowsAMissingDeviceAbsentUntil300Seconds) {
  cache.replace({{100000001, {100000001, true, key_of(1)}}});
  clock.advance(10s);
  struct Step {
    std::chrono::seconds advance;
    CachedKey missing_with_refresh;
  };
  // The advances add up with the 10 s above: the checks run at 10, 299 and 300 s. Absence still
  // holds at 299 s and has ended at exactly 300 s. Just the missing device with refresh allowed
  // changes its answer; the other two lookups stay the same throughout.
  for (const Step s : {Step{0s, KnownAbsent{}}, Step{289s, KnownAbsent{}}, Step{1s, Unknown{}}}) {
    clock.advance(s.advance);
    EXPECT_EQ(cache.cached_key(100000002, true), s.missing_with_refresh);
    EXPECT_EQ(cache.cached_key(100000002, false), CachedKey(KnownAbsent{}));
    EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(KnownKey{key_of(1), true}));
  }
  // An old entry is used however old it is.
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(KnownKey{key_of(1), true}));

  // A replacement restarts the 300 s and drops what it lacks; a seed leaves that instant.
  cache.replace({{100000002, {100000002, false, key_of(2)}}});
  const std::vector<DeviceKey> listed{{100000004, true, key_of(4)}};
  cache.add_listed(listed);
  // Absent, although a refresh is allowed, proves two things: replace dropped the old entry and
  // restarted the 300 s, and add_listed did not set the instant back as it does on an empty cache.
  EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(KnownAbsent{}));
  EXPECT_EQ(cache.cached_key(100000002, true), CachedKey(KnownKey{key_of(2), false}));
  EXPECT_EQ(cache.cached_key(100000004, true), CachedKey(KnownKey{key_of(4), true}));
}

TEST_F(KeyCache, ClearingEmptiesItAndTheNextSeedStartsOld) {
  cache.replace({{100000001, {100000001, true, key_of(1)}}});
  cache.clear();
  EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(Unknown{}));
  // The lookup without a refresh is the telling one: a cache that counted as loaded but empty
  // would answer KnownAbsent here.
  EXPECT_EQ(cache.cached_key(100000001, false), CachedKey(Unknown{}));
  const std::vector<DeviceKey> listed{{100000005, true, key_of(5)}};
  cache.add_listed(listed);
  // Seeding after a clear acts as on a new cache, with an instant that is already 300 s old. The
  // missing device is therefore Unknown and may be fetched at once.
  EXPECT_EQ(cache.cached_key(100000001, true), CachedKey(Unknown{}));
}

TEST_F(KeyCache, AClearedCacheIsNotLoadedWhateverItHeld) {
  // Never filled, filled with nothing, filled, and cleared twice: after each
  // clear no device gets an answer, not even "absent".
  const std::vector<std::function<void()>> fills{
      [] {},
      [this] { cache.replace({}); },
      [this] { cache.replace({{100000001, {100000001, true, key_of(1)}}}); },
      [this] {
        // Cleared here and again in the loop below, which covers clearing a cache that is already
        // empty.
        cache.replace({{100000001, {100000001, true, key_of(1)}}});
        cache.clear();
      },
  };
  // One cache serves all rounds. Each round ends with a clear, so the next fill starts from the
  // cleared state.
  for (std::size_t i = 0; i < fills.size(); ++i) {
    fills[i]();
    cache.clear();
    for (const std::uint32_t id : {100000001u, 100000002u}) {
      EXPECT_EQ(cache.cached_key(id, true), CachedKey(Unknown{})) << i;
      EXPECT_EQ(cache.cached_key(id, false), CachedKey(Unknown{})) << i;
    }
  }
}

TEST(ProcessKeyCache, TheNamedFunctionsReachTheOneCache) {
  // This cache is shared by the whole process and outlives a single test, so the test clears it
  // first and leaves it empty at the end.
  clear_cache();
  EXPECT_EQ(cached_key(100000001, true), CachedKey(Unknown{}));
  device_key_cache().replace({{100000001, {100000001, true, key_of(1)}}});
  EXPECT_EQ(cached_key(100000001, false), CachedKey(KnownKey{key_of(1), true}));
  // The replacement happened a moment ago, far less than 300 s, so the missing device is absent
  // even with a refresh allowed.
  EXPECT_EQ(cached_key(100000002, true), CachedKey(KnownAbsent{}));
  clear_cache();
  EXPECT_EQ(cached_key(100000001, false), CachedKey(Unknown{}));
}

TEST(ProcessKeyCache, ConnectsAndListsRaceWithoutLosingTheCache) {
  DeviceKeyCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Threads use separate id ranges, as i stays below 2000 and the ranges lie 10000 apart.
        // Thread 3 at i = 1999 uses 100031999.
        const auto id = static_cast<std::uint32_t>(100000000 + t * 10000 + i);
        // Even threads replace the whole map while odd ones add to it, so both kinds of writer
        // compete with each other and with the lookups.
        if (t % 2 == 0) {
          cache.replace({{id, {id, true, key_of(static_cast<std::uint8_t>(t))}}});
        } else {
          const std::vector<DeviceKey> listed{{id, false, key_of(static_cast<std::uint8_t>(t))}};
          cache.add_listed(listed);
        }
        (void)cache.cached_key(id, true);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A replace from another thread may have dropped this last id, so both a known key and a known
  // absence are accepted. Unknown would mean that the cache lost its loaded state, which no
  // interleaving may cause as nothing clears it.
  EXPECT_FALSE(std::holds_alternative<Unknown>(cache.cached_key(100000000 + 3 * 10000 + 1999, false)));
}

}  // namespace
}  // namespace kestrune::app::host_keys
