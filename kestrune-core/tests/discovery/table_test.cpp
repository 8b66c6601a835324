/*
 * Drives the table of discovered peers with encoded datagrams and a hand-moved clock, with no
 * sockets or real waiting. Small builders make announces, damage them or fill the table; each case
 * lists timed datagrams and the exact listing expected afterwards. One loop runs every case on a
 * fresh clock and table, so no case depends on another. A second test covers the table's own
 * announce, whose id can be set and cleared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrune-core/discovery/discovery.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::discovery {
namespace {

using namespace std::chrono_literals;

// A datagram with either of these is dropped as the table's own. The builders' default of 7 for
// both nonce and key differs from them, so ordinary cases are not filtered by accident.
constexpr std::uint64_t kLanTableOwnNonce = 42;
constexpr std::uint8_t kLanTableOwnKey = 0xEE;

proto::PublicKey lan_table_key(std::uint8_t b) {
  proto::PublicKey k;
  k.fill(b);
  return k;
}

// Key i of the full table: no two alike, none the own key.
proto::PublicKey lan_table_full_key(int i) {
  proto::PublicKey k{};
  // One byte is enough for i from 0 to 255. The 1 that follows, with zeros after it, also keeps
  // these keys apart from lan_table_key's, where all bytes are equal, so the 0xF0 newcomer is a
  // new key.
  k[0] = static_cast<std::uint8_t>(i);
  k[1] = 1;
  return k;
}

proto::Announce lan_table_announce(std::string name, std::optional<std::uint32_t> id, std::uint64_t nonce,
                                   const proto::PublicKey& key) {
  proto::Announce a;
  a.id = id;
  a.name = std::move(name);
  a.node_port = 4000;
  a.pubkey = key;
  a.platform = "linux";
  a.nonce = nonce;
  return a;
}

Bytes lan_table_datagram(std::string name, std::optional<std::uint32_t> id = std::nullopt, std::uint64_t nonce = 7,
                         std::uint8_t key = 7) {
  return proto::encode_announce(lan_table_announce(std::move(name), id, nonce, lan_table_key(key)));
}

Bytes lan_table_patched(Bytes b, std::size_t at, std::uint8_t value) {
  // No bounds check: `at` must lie inside the encoded datagram.
  b[at] = value;
  return b;
}

Bytes lan_table_cut(Bytes b, std::size_t length) {
  b.resize(length);
  return b;
}

// n counts copies, not bytes: "é" is two bytes in UTF-8, so 32 copies make the 64-byte name and
// one more "x" makes 65.
std::string lan_table_repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct LanTableStep {
  std::chrono::milliseconds after{0};  // the clock moves this much before the datagram
  Bytes datagram;
};

// Each entry as "name|id|platform|address" ("-" for no id).
std::string lan_table_render(const LanPeer& p) {
  return p.name + "|" + (p.id ? std::to_string(*p.id) : "-") + "|" + p.platform + "|" + p.addr.to_string();
}

struct LanTableCase {
  std::string name;
  std::vector<LanTableStep> steps;
  // Time that passes after the last datagram, for entries that age without new traffic.
  std::chrono::milliseconds before_lookup{0};
  // Compared as a whole, so the order counts as well as the entries.
  std::vector<std::string> want;
};

std::vector<LanTableStep> lan_table_single(Bytes datagram) { return {{0ms, std::move(datagram)}}; }

std::string lan_table_full_name(int i) {
  std::string n = std::to_string(i);
  // Zero-padded to three digits so that sorting by name gives numeric order: 7 becomes "p007",
  // ahead of "p010". A number of four digits would make the subtraction wrap.
  return "p" + std::string(3 - n.size(), '0') + n;
}

Bytes lan_table_full_datagram(int i) {
  return proto::encode_announce(
      lan_table_announce(lan_table_full_name(i), std::nullopt, 1000 + static_cast<std::uint64_t>(i), lan_table_full_key(i)));
}

// 256 live entries, each seen 1 ms after the one before.
std::vector<LanTableStep> lan_table_full() {
  std::vector<LanTableStep> steps;
  // Entry 0 is seen at 1 ms and entry 255 at 256 ms, so the oldest is known and all are far from
  // the 8 s limit.
  for (int i = 0; i < 256; ++i) steps.push_back({1ms, lan_table_full_datagram(i)});
  return steps;
}

// Covers from up to but not including to; (1, 256) is the full table without p000.
std::vector<std::string> lan_table_full_listing(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(lan_table_full_name(i) + "|-|linux|10.0.0.9:4000");
  return out;
}

// A cut inside each field of a datagram with an id, a 2-byte name and "linux".
constexpr std::size_t kLanTableCuts[] = {0, 3, 5, 6, 8, 12, 20, 22, 30, 57, 64, 70, 75};

TEST(LanTable, AcceptsFiltersEvictsAndListsAsTheTableMust) {
  const std::string one = "x|-|linux|10.0.0.9:4000";
  const Bytes with_id = lan_table_datagram("ab", 123456789);
  // Pins the encoded length at 76 bytes, which the cut offsets rely on: 75 then drops just the
  // last byte. A change of format stops the test here.
  ASSERT_EQ(with_id.size(), 69u + 2 + 5);
  // Two kinds of bad input differ here: a malformed datagram leaves no entry, while an id outside
  // 100000000 to 999999999 keeps the entry and loses only the id, shown as "-". Both ends of that
  // range are accepted.
  std::vector<LanTableCase> cases = {
      {"64 bytes of two-byte characters", lan_table_single(lan_table_datagram(lan_table_repeat("é", 32))), 0ms,
       {lan_table_repeat("é", 32) + "|-|linux|10.0.0.9:4000"}},
      {"65 bytes", lan_table_single(lan_table_datagram(lan_table_repeat("é", 32) + "x")), 0ms, {}},
      {"version 2", lan_table_single(lan_table_patched(lan_table_datagram("x"), 4, 2)), 0ms, {}},
      {"wrong magic", lan_table_single(lan_table_patched(lan_table_datagram("x"), 0, 0x54)), 0ms, {}},
      {"id tag 2", lan_table_single(lan_table_patched(lan_table_datagram("x"), 6, 2)), 0ms, {}},
      {"name not UTF-8", lan_table_single(lan_table_datagram("a\xff\xfe")), 0ms, {}},
      {"trailing bytes", lan_table_single([] {
         Bytes b = lan_table_datagram("x");
         b.insert(b.end(), {1, 2, 3});
         return b;
       }()),
       0ms, {one}},
      {"id 12345678", lan_table_single(lan_table_datagram("x", 12345678)), 0ms, {one}},
      {"id 1000000000", lan_table_single(lan_table_datagram("x", 1000000000)), 0ms, {one}},
      {"id 100000000", lan_table_single(lan_table_datagram("x", 100000000)), 0ms, {"x|100000000|linux|10.0.0.9:4000"}},
      {"id 999999999", lan_table_single(lan_table_datagram("x", 999999999)), 0ms, {"x|999999999|linux|10.0.0.9:4000"}},
      {"own nonce under another key", lan_table_single(lan_table_datagram("x", std::nullopt, kLanTableOwnNonce, 3)), 0ms,
       {}},
      {"own key under another nonce", lan_table_single(lan_table_datagram("x", std::nullopt, 5, kLanTableOwnKey)), 0ms,
       {}},
      {"a new nonce into a full table evicts the least recently seen",
       [] {
         auto s = lan_table_full();
         // The 257th key: p000 has to go to make room, and "zz" sorts after every "p" name.
         s.push_back({1ms, lan_table_datagram("zz", std::nullopt, 5000, 0xF0)});
         return s;
       }(),
       0ms,
       [] {
         auto w = lan_table_full_listing(1, 256);
         w.push_back("zz|-|linux|10.0.0.9:4000");
         return w;
       }()},
      {"a known nonce into a full table evicts nothing",
       [] {
         auto s = lan_table_full();
         // Repeats both nonce and key of entry 100, so it refreshes that entry and the other 255
         // stay.
         s.push_back({1ms, lan_table_full_datagram(100)});
         return s;
       }(),
       0ms, lan_table_full_listing(0, 256)},
      {"one key twice gives one entry with the newer data",
       {{0ms, lan_table_datagram("old", 100000001, 1, 9)}, {1s, lan_table_datagram("new", 100000002, 2, 9)}},
       0ms,
       {"new|100000002|linux|10.0.0.9:4000"}},
      {"an entry is replaced whole",
       {{0ms, lan_table_datagram("x", 100000001, 1, 9)}, {1s, lan_table_datagram("x", std::nullopt, 1, 9)}},
       0ms,
       {one}},
      {"names sorted without case",
       {{0ms, lan_table_datagram("gamma", std::nullopt, 1, 1)},
        {0ms, lan_table_datagram("alpha", std::nullopt, 2, 2)},
        {0ms, lan_table_datagram("Beta", std::nullopt, 3, 3)}},
       0ms,
       {"alpha|-|linux|10.0.0.9:4000", "Beta|-|linux|10.0.0.9:4000", "gamma|-|linux|10.0.0.9:4000"}},
      {"7.9 s old stays", lan_table_single(lan_table_datagram("x")), 7900ms, {one}},
      {"8.0 s old is gone at lookup", lan_table_single(lan_table_datagram("x")), 8000ms, {}},
      {"8.0 s old is gone when another arrives",
       {{0ms, lan_table_datagram("x", std::nullopt, 1, 1)}, {8s, lan_table_datagram("y", std::nullopt, 2, 2)}},
       0ms,
       {"y|-|linux|10.0.0.9:4000"}},
  };
  // Every proper prefix tried must be refused; the uncut datagram below shows that the same bytes
  // are accepted when whole.
  for (std::size_t length : kLanTableCuts) {
    cases.push_back({"cut at " + std::to_string(length), lan_table_single(lan_table_cut(with_id, length)), 0ms, {}});
  }
  cases.push_back({"uncut", lan_table_single(with_id), 0ms, {"ab|123456789|linux|10.0.0.9:4000"}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    LanTable table(lan_table_announce("me", std::nullopt, kLanTableOwnNonce, lan_table_key(kLanTableOwnKey)), 12345);
    const auto from = connection::SocketAddress::v4({10, 0, 0, 9}, 55555);
    for (const auto& step : c.steps) {
      // Moved before accept, since the time passed in becomes the moment the entry was last seen.
      clock.advance(step.after);
      table.accept(step.datagram, from, clock.now());
      // Checked after each datagram, so a brief overshoot shows too. Being fatal, it ends the
      // whole test, while a wrong listing below lets the remaining cases run.
      ASSERT_LE(table.size(), kTableCapacity);
    }
    // An entry's age is measured at this point: at 7900 ms it is still listed, at exactly 8000 ms
    // it is not.
    clock.advance(c.before_lookup);
    std::vector<std::string> got;
    for (const LanPeer& p : table.lookup(clock.now())) got.push_back(lan_table_render(p));
    EXPECT_EQ(got, c.want);
  }
}

// The beacon's own bytes carry the id set last, and nothing else changes.
TEST(LanTable, OwnAnnounceCarriesTheLatestId) {
  LanTable table(lan_table_announce("me", std::nullopt, kLanTableOwnNonce, lan_table_key(kLanTableOwnKey)), 1);
  // Taken while no id is set, so clearing the id later must give back these same bytes, nonce and
  // key included.
  const Bytes before = proto::encode_announce(table.own());
  table.set_id(123456789);
  EXPECT_EQ(table.own().id, 123456789u);
  table.set_id(std::nullopt);
  EXPECT_EQ(proto::encode_announce(table.own()), before);
}

}  // namespace
}  // namespace kestrune::core::discovery
