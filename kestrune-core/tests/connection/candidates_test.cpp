// Candidate filtering of received blobs and the path-offer rules: unsigned,
// signed (peer-reflexive) and LAN stickiness, as tables of cases; then one
// punch on a node moving a relayed session onto the direct path.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
using namespace std::chrono_literals;

SocketAddress addr(const char* text) {
  auto a = SocketAddress::parse(text);
  if (!a) throw std::runtime_error(std::string("bad address ") + text);
  return *a;
}

// A blob of `length` bytes (key and salt zero) with the given fields.
struct BlobSpec {
  std::size_t length = 64;
  std::array<std::uint8_t, 4> lan{};
  std::uint16_t lan_port = 0;
  std::array<std::uint8_t, 4> mapped{};
  std::uint16_t mapped_port = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint16_t ipv6_port = 0;
};
Bytes blob(const BlobSpec& s) {
  Bytes b(228, 0);
  std::copy(s.lan.begin(), s.lan.end(), b.begin() + 64);
  b[68] = static_cast<std::uint8_t>(s.lan_port >> 8);
  b[69] = static_cast<std::uint8_t>(s.lan_port);
  std::copy(s.mapped.begin(), s.mapped.end(), b.begin() + 70);
  b[74] = static_cast<std::uint8_t>(s.mapped_port >> 8);
  b[75] = static_cast<std::uint8_t>(s.mapped_port);
  b[76] = s.flags;
  std::copy(s.ipv6.begin(), s.ipv6.end(), b.begin() + 77);
  b[93] = static_cast<std::uint8_t>(s.ipv6_port >> 8);
  b[94] = static_cast<std::uint8_t>(s.ipv6_port);
  b.resize(s.length);
  return b;
}

constexpr std::array<std::uint8_t, 16> kGlobal6{0x24, 0x00, 0xcb, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
constexpr std::array<std::uint8_t, 16> kDoc6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};

struct ParseCase {
  const char* name;
  BlobSpec spec;
  const char* observed;
  std::optional<const char*> lan;
  std::optional<const char*> mapped;
  std::optional<const char*> ipv6;
  bool signed_punch;
};

TEST(Candidates, ParseTable) {
  const std::vector<ParseCase> cases = {
      {"keys only", {.length = 64}, "203.0.113.9:4000", {}, {}, {}, false},
      {"LAN port 0", {.length = 70, .lan = {192, 168, 1, 5}}, "203.0.113.9:4000", {}, {}, {}, false},
      {"LAN kept", {.length = 70, .lan = {192, 168, 1, 5}, .lan_port = 9}, "203.0.113.9:4000", "192.168.1.5:9",
       {}, {}, false},
      {"LAN link-local kept", {.length = 70, .lan = {169, 254, 3, 4}, .lan_port = 9}, "203.0.113.9:4000",
       "169.254.3.4:9", {}, {}, false},
      {"LAN public dropped", {.length = 70, .lan = {8, 8, 8, 8}, .lan_port = 9}, "203.0.113.9:4000", {}, {}, {},
       false},
      {"LAN loopback dropped", {.length = 70, .lan = {127, 0, 0, 1}, .lan_port = 9}, "203.0.113.9:4000", {}, {},
       {}, false},
      {"mapped other IP", {.length = 76, .mapped = {198, 51, 100, 1}, .mapped_port = 5000}, "203.0.113.9:4000",
       {}, {}, {}, false},
      {"mapped is observed", {.length = 76, .mapped = {203, 0, 113, 9}, .mapped_port = 4000}, "203.0.113.9:4000",
       {}, {}, {}, false},
      {"mapped new port", {.length = 76, .mapped = {203, 0, 113, 9}, .mapped_port = 5000}, "203.0.113.9:4000", {},
       "203.0.113.9:5000", {}, false},
      {"mapped via v4-mapped observed", {.length = 76, .mapped = {203, 0, 113, 9}, .mapped_port = 5000},
       "[::ffff:203.0.113.9]:4000", {}, "203.0.113.9:5000", {}, false},
      {"mapped, IPv6 observed", {.length = 76, .mapped = {203, 0, 113, 9}, .mapped_port = 5000},
       "[2400:cb00::9]:4000", {}, {}, {}, false},
      {"mapped private", {.length = 76, .mapped = {10, 0, 0, 1}, .mapped_port = 5000}, "10.0.0.1:4000", {}, {},
       {}, false},
      {"mapped shared range", {.length = 76, .mapped = {100, 64, 0, 1}, .mapped_port = 5000}, "100.64.0.1:4000",
       {}, {}, {}, false},
      {"mapped broadcast", {.length = 76, .mapped = {255, 255, 255, 255}, .mapped_port = 5000},
       "255.255.255.255:4000", {}, {}, {}, false},
      {"mapped port 0", {.length = 76, .mapped = {203, 0, 113, 9}}, "203.0.113.9:4000", {}, {}, {}, false},
      {"76 bytes: no flag", {.length = 76, .flags = 1}, "203.0.113.9:4000", {}, {}, {}, false},
      {"77 bytes flag, no IPv6", {.length = 77, .flags = 1}, "203.0.113.9:4000", {}, {}, {}, true},
      {"95 bytes flag 0", {.length = 95, .flags = 0, .ipv6 = kGlobal6, .ipv6_port = 7}, "203.0.113.9:4000", {},
       {}, {}, false},
      {"95 bytes IPv6 kept", {.length = 95, .flags = 1, .ipv6 = kGlobal6, .ipv6_port = 7}, "203.0.113.9:4000",
       {}, {}, "[2400:cb00::7]:7", true},
      {"IPv6 documentation", {.length = 95, .flags = 1, .ipv6 = kDoc6, .ipv6_port = 7}, "203.0.113.9:4000", {},
       {}, {}, true},
      {"IPv6 port 0", {.length = 95, .flags = 1, .ipv6 = kGlobal6}, "203.0.113.9:4000", {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = parse_candidates(blob(c.spec), addr(c.observed));
    auto expect = [](const std::optional<SocketAddress>& got, const std::optional<const char*>& want) {
      if (want) {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, addr(*want)) << got->to_string();
      } else {
        EXPECT_FALSE(got) << got->to_string();
      }
    };
    expect(set.lan, c.lan);
    expect(set.mapped, c.mapped);
    expect(set.ipv6, c.ipv6);
    EXPECT_EQ(set.signed_punch, c.signed_punch);
  }
}

TEST(Candidates, ObservedIpDropsPortAndUnmapsIpv4) {
  const auto set = parse_candidates(blob({}), addr("[::ffff:203.0.113.9]:4000"));
  ASSERT_TRUE(set.observed_ip);
  EXPECT_EQ(*set.observed_ip, addr("203.0.113.9:0"));
  const auto v6 = parse_candidates(blob({}), addr("[2400:cb00::9]:4000"));
  ASSERT_TRUE(v6.observed_ip);
  EXPECT_EQ(*v6.observed_ip, addr("[2400:cb00::9]:0"));
}

TEST(Candidates, PunchExtrasAreLanThenMapped) {
  CandidateSet c;
  c.ipv6 = addr("[2400:cb00::7]:7");
  EXPECT_FALSE(punch_extras(c)[0]);
  EXPECT_FALSE(punch_extras(c)[1]);
  c.mapped = addr("203.0.113.9:5000");
  c.lan = addr("192.168.1.5:9");
  const auto extras = punch_extras(c);
  EXPECT_EQ(extras[0], c.lan);
  EXPECT_EQ(extras[1], c.mapped);
}

// ---- path offers ----

enum class Rule { Unsigned, Signed };

struct OfferCase {
  const char* name;
  Rule rule;
  const char* path;
  bool confirmed;
  const char* from;
  bool accepted;
  const char* path_after;  // the path when accepted
  bool reflexive = false;  // accepted as a peer-reflexive path, which is logged
};

PathRecord record_for(const char* path, bool confirmed) {
  PathRecord r;
  r.path = addr(path);
  r.relayed = !confirmed;
  r.confirmed = confirmed;
  r.candidates.lan = addr("192.168.1.5:9");
  r.candidates.mapped = addr("203.0.113.9:5000");
  r.candidates.ipv6 = addr("[2400:cb00::7]:7");
  r.candidates.observed_ip = addr("203.0.113.9:0");
  return r;
}

TEST(PathOffer, Matrix) {
  const std::vector<OfferCase> cases = {
      // unsigned: the current path or exactly a candidate
      {"U current path", Rule::Unsigned, "203.0.113.9:4000", false, "203.0.113.9:4000", true, "203.0.113.9:4000"},
      {"U LAN candidate", Rule::Unsigned, "203.0.113.9:4000", false, "192.168.1.5:9", true, "192.168.1.5:9"},
      {"U mapped candidate", Rule::Unsigned, "203.0.113.9:4000", false, "203.0.113.9:5000", true,
       "203.0.113.9:5000"},
      {"U IPv6 candidate", Rule::Unsigned, "203.0.113.9:4000", false, "[2400:cb00::7]:7", true, "[2400:cb00::7]:7"},
      {"U candidate IP, other port", Rule::Unsigned, "203.0.113.9:4000", false, "192.168.1.5:10", false, nullptr},
      {"U public IP new port", Rule::Unsigned, "203.0.113.9:4000", false, "203.0.113.9:6000", false, nullptr},
      {"U stranger", Rule::Unsigned, "203.0.113.9:4000", false, "198.51.100.1:4000", false, nullptr},
      // LAN stickiness once a private path is confirmed
      {"U sticky: mapped", Rule::Unsigned, "192.168.1.5:9", true, "203.0.113.9:5000", true, "192.168.1.5:9"},
      {"U sticky: IPv6", Rule::Unsigned, "192.168.1.5:9", true, "[2400:cb00::7]:7", true, "192.168.1.5:9"},
      {"U LAN not yet confirmed", Rule::Unsigned, "192.168.1.5:9", false, "203.0.113.9:5000", true,
       "203.0.113.9:5000"},
      {"U public path moves to LAN", Rule::Unsigned, "203.0.113.9:5000", true, "192.168.1.5:9", true,
       "192.168.1.5:9"},
      // signed: the unsigned rule, then a new port of the observed public IP
      {"S candidate", Rule::Signed, "203.0.113.9:4000", false, "192.168.1.5:9", true, "192.168.1.5:9"},
      {"S peer-reflexive", Rule::Signed, "203.0.113.9:4000", false, "203.0.113.9:6000", true, "203.0.113.9:6000", true},
      {"S peer-reflexive v4-mapped", Rule::Signed, "203.0.113.9:4000", false, "[::ffff:203.0.113.9]:6000", true,
       "[::ffff:203.0.113.9]:6000", true},
      {"S other public IP", Rule::Signed, "203.0.113.9:4000", false, "198.51.100.1:6000", false, nullptr},
      {"S private stranger", Rule::Signed, "203.0.113.9:4000", false, "10.1.1.1:6000", false, nullptr},
      {"S IPv6 stranger", Rule::Signed, "203.0.113.9:4000", false, "[2400:cb00::8]:7", false, nullptr},
      {"S sticky peer-reflexive", Rule::Signed, "192.168.1.5:9", true, "203.0.113.9:6000", true, "192.168.1.5:9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    PathRecord r = record_for(c.path, c.confirmed);
    const PathRecord before = r;
    const auto from = addr(c.from);
    const bool accepted = c.rule == Rule::Signed ? offer_path_signed(r, from) : offer_path_unsigned(r, from);
    ASSERT_EQ(accepted, c.accepted);
    if (accepted) {
      EXPECT_EQ(r.path, addr(c.path_after)) << r.path.to_string();
      EXPECT_FALSE(r.relayed);
      EXPECT_TRUE(r.confirmed);
    } else {
      EXPECT_EQ(r.path, before.path);
      EXPECT_EQ(r.relayed, before.relayed);
      EXPECT_EQ(r.confirmed, before.confirmed);
    }
    if (c.reflexive) {
      EXPECT_TRUE(logs.contains(log::Level::Debug, kHandlersLogTarget, kPeerReflexiveLog, {{"from", from.to_string()}}))
          << logs.dump();
    } else {
      EXPECT_TRUE(logs.of_target(kHandlersLogTarget).empty()) << logs.dump();
    }
  }
}

TEST(PathOffer, PeerReflexiveNeedsAnObservedIpv4) {
  PathRecord r = record_for("203.0.113.9:4000", false);
  r.candidates.observed_ip.reset();
  EXPECT_FALSE(offer_path_signed(r, addr("203.0.113.9:6000")));
  r.candidates.observed_ip = addr("[2400:cb00::9]:0");
  EXPECT_FALSE(offer_path_signed(r, addr("203.0.113.9:6000")));
}

// A relayed session on a node: a punch from its path address clears the
// relayed flag and is answered; one from a stranger changes nothing.
TEST(PathOffer, PunchOnTheNodeConfirmsTheDirectPath) {
  runtime::Runtime rt{2, 1};
  FakeSocket peer;
  FakeSocket stranger;
  auto node = bind_node(rt, SocketAddress::loopback_v4(9));
  SessionKeys keys;
  auto session = install(rt, *node, 42, session_to(peer.addr(), keys.cipher(crypto::Role::Responder,
                                                                            platform::system_clock()),
                                                   true));
  auto snapshot = [&] {
    return run(rt, [&]() -> asio::awaitable<std::pair<bool, bool>> {
      auto state = co_await node->lock_state();
      const SessionEntry* e = state->sessions.find(42);
      co_return std::pair{e->relayed, e->path_confirmed};
    }());
  };
  stranger.send(node->local_addr(), proto::encode_punch(42, 0));
  ASSERT_TRUE(stranger.receive(2s));  // every punch is answered; only the path differs
  EXPECT_EQ(snapshot(), std::pair(true, false));

  peer.send(node->local_addr(), proto::encode_punch(42, 1));
  const auto ack = peer.receive(2s);
  ASSERT_TRUE(ack);
  const auto expected = proto::encode_punch_ack(42, 1);
  EXPECT_EQ(*ack, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(snapshot(), std::pair(false, true));
}

// A signed punch moves the path only with a tag that verifies; a forged one
// gets no answer and changes nothing.
TEST(PathOffer, SignedPunchOnTheNodeNeedsAValidTag) {
  runtime::Runtime rt{2, 1};
  FakeSocket peer;
  auto node = bind_node(rt, SocketAddress::loopback_v4(9));
  SessionKeys keys;
  const auto ours = keys.cipher(crypto::Role::Responder, platform::system_clock());
  const auto theirs = keys.cipher(crypto::Role::Initiator, platform::system_clock());
  auto session = install(rt, *node, 43, session_to(peer.addr(), ours, true));
  auto relayed = [&] {
    return run(rt, [&]() -> asio::awaitable<bool> {
      auto state = co_await node->lock_state();
      co_return state->sessions.find(43)->relayed;
    }());
  };
  crypto::AeadTag forged{};
  peer.send(node->local_addr(), proto::encode_punch_signed(43, 0, forged));
  EXPECT_FALSE(peer.receive(200ms));
  EXPECT_TRUE(relayed());

  const auto tag = crypto::seal_empty(*theirs, crypto::PunchKind::Punch, 1);
  peer.send(node->local_addr(), proto::encode_punch_signed(43, 1, tag));
  const auto ack = peer.receive(2s);
  ASSERT_TRUE(ack);
  const auto expected =
      proto::encode_punch_ack_signed(43, 1, crypto::seal_empty(*ours, crypto::PunchKind::PunchAck, 1));
  EXPECT_EQ(*ack, Bytes(expected.begin(), expected.end()));
  EXPECT_FALSE(relayed());
}

}  // namespace
}  // namespace kestrune::core::connection
