// Candidate filtering of received blobs and the path-offer rules: unsigned,
// signed (peer-reflexive) and LAN stickiness, as tables of cases; one punch
// on a node moving a relayed session onto the direct path; then the blobs a
// node gets from a socket playing the relay, whose parsed candidates the
// session keeps and the relay connect punches by.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connection/support/relay_support.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A blob of `length` bytes (key and salt zero) with the given fields.
struct BlobSpec {
  // Cuts the finished blob, so a field that lies past this length is lost even when the case sets
  // it.
  std::size_t length = 64;
  std::array<std::uint8_t, 4> lan{};
  std::uint16_t lan_port = 0;
  std::array<std::uint8_t, 4> mapped{};
  std::uint16_t mapped_port = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 16> ipv6{};
  std::uint16_t ipv6_port = 0;
};
// Byte layout after the 64 bytes of key and salt: LAN address at 64 and its port at 68, mapped
// address at 70 and port at 74, the flag byte at 76, IPv6 address at 77 and port at 93, ending at
// 95. Ports are big-endian, so port 5000 (0x1388) is written as 0x13, 0x88.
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
  // The cut comes last so that the writes above stay in bounds for a short blob. With length 76
  // and flags 1, byte 76 is written and then dropped, which is what the "no flag" row relies on.
  b.resize(s.length);
  return b;
}

// 2400:cb00::7, a globally routable address, against 2001:db8::7 from the documentation prefix.
// The two share their last byte and port in the table, so the prefix alone decides whether the
// parser keeps them.
constexpr std::array<std::uint8_t, 16> kGlobal6{0x24, 0x00, 0xcb, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
constexpr std::array<std::uint8_t, 16> kDoc6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};

// One row: the blob, the address its sender was seen at, and the expected result. An empty
// optional means that the candidate must be absent, not that it goes unchecked.
struct ParseCase {
  const char* name;
  BlobSpec spec;
  const char* observed;
  std::optional<const char*> lan;
  std::optional<const char*> mapped;
  std::optional<const char*> ipv6;
  bool signed_punch;
};

// The lengths sit on the field boundaries: 70 ends the LAN part, 76 the mapped part, 77 the flag
// byte and 95 the IPv6 part. At a given length the rows then vary one property, such as the port,
// the address range or the observed address, so a failure points at a single rule.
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
    // An ASSERT inside the lambda returns from the lambda alone, so a missing LAN candidate still
    // lets the mapped, IPv6 and flag checks run. It also keeps the dereference below it from
    // touching an empty optional.
    auto expect = [](const std::optional<SocketAddress>& got, const std::optional<const char*>& want) {
      if (want) {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, addr(*want)) << got->to_string();
      } else {
        // The streamed text is evaluated only when the check fails, which is when got holds a
        // value, so the arrow is not applied to an empty optional.
        EXPECT_FALSE(got) << got->to_string();
      }
    };
    expect(set.lan, c.lan);
    expect(set.mapped, c.mapped);
    expect(set.ipv6, c.ipv6);
    // The flag is judged apart from the IPv6 address: a 77-byte blob, or one with a documentation
    // address or port 0, still yields true, while flag 0 also discards an otherwise good IPv6
    // address.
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
  // With nothing but an IPv6 candidate both slots stay empty, so IPv6 is not handed out through
  // the extras.
  c.ipv6 = addr("[2400:cb00::7]:7");
  EXPECT_FALSE(punch_extras(c)[0]);
  EXPECT_FALSE(punch_extras(c)[1]);
  // Set in the reverse of the slot order, to show that the position comes from the kind of
  // candidate and not from the order of assignment.
  c.mapped = addr("203.0.113.9:5000");
  c.lan = addr("192.168.1.5:9");
  const auto extras = punch_extras(c);
  EXPECT_EQ(extras[0], c.lan);
  EXPECT_EQ(extras[1], c.mapped);
}

// ---- path offers ----

enum class Rule { Unsigned, Signed };

// One offer to a record in a given state. Being accepted and moving the path are separate results:
// a sticky row is accepted while path_after still names the old LAN path.
struct OfferCase {
  const char* name;
  Rule rule;
  const char* path;
  bool confirmed;
  const char* from;
  bool accepted;
  // Null in the refused rows, where it must not be read.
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
    // A new sink for each row, so a log line from an earlier peer-reflexive row can't satisfy or
    // spoil the check at the end of this one.
    log::CaptureSink logs;
    PathRecord r = record_for(c.path, c.confirmed);
    // The offer changes the record in place, so the state to compare a refusal with has to be
    // copied first.
    const PathRecord before = r;
    const auto from = addr(c.from);
    const bool accepted = c.rule == Rule::Signed ? offer_path_signed(r, from) : offer_path_unsigned(r, from);
    // Must be fatal: if a row expected to be refused were accepted, the branch below would pass
    // its null path_after to addr().
    ASSERT_EQ(accepted, c.accepted);
    if (accepted) {
      EXPECT_EQ(r.path, addr(c.path_after)) << r.path.to_string();
      // Acceptance sets both flags even where the path stays put. In "U current path" the record
      // starts relayed and unconfirmed and ends direct and confirmed at the same address; a sticky
      // row keeps its LAN path and stays confirmed.
      EXPECT_FALSE(r.relayed);
      EXPECT_TRUE(r.confirmed);
    } else {
      // A refusal must leave the record untouched, so a packet from a stranger can't even clear
      // the relayed flag.
      EXPECT_EQ(r.path, before.path);
      EXPECT_EQ(r.relayed, before.relayed);
      EXPECT_EQ(r.confirmed, before.confirmed);
    }
    if (c.reflexive) {
      EXPECT_TRUE(logs.contains(log::Level::Debug, kHandlersLogTarget, kPeerReflexiveLog, {{"from", from.to_string()}}))
          << logs.dump();
    } else {
      // Also covers signed offers that match a candidate: "S candidate" is accepted by the
      // ordinary rule and must not be reported as peer-reflexive.
      EXPECT_TRUE(logs.of_target(kHandlersLogTarget).empty()) << logs.dump();
    }
  }
}

// Repeats the offer of the "S peer-reflexive" row, which is accepted there, and takes away what it
// depends on: first the observed IP is missing, then it is an IPv6 address that an IPv4 sender
// can't match.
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
  // Installed as relayed but with the peer's real socket address as its path, so a punch from that
  // socket matches the current path and needs no candidate.
  auto session = install(rt, *node, 42, session_to(peer.addr(), keys.cipher(crypto::Role::Responder,
                                                                            platform::system_clock()),
                                                   true));
  // Reads both flags under one hold of the state lock, so the pair belongs to a single moment. The
  // entry is not checked for null; the lambda relies on session 42 having been installed.
  auto snapshot = [&] {
    return run(rt, [&]() -> asio::awaitable<std::pair<bool, bool>> {
      auto state = co_await lock_state(core_of(*node));
      const SessionEntry* e = state->sessions.find(42);
      co_return std::pair{e->relayed, e->path_confirmed};
    }());
  };
  // The stranger goes first, while the session is still relayed; after the peer's punch the flags
  // would already be changed and an effect of the stranger could not be told apart.
  stranger.send(node->local_addr(), proto::encode_punch(42, 0));
  ASSERT_TRUE(stranger.receive(2s));  // every punch is answered; only the path differs
  EXPECT_EQ(snapshot(), std::pair(true, false));

  // Sequence 1 instead of the stranger's 0, so the expected ack also shows that the number is
  // echoed from this punch.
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
  // Two ciphers from the same session keys in opposite roles: the node holds the responder side,
  // and the test seals as the initiator, so that its tags verify at the node.
  const auto ours = keys.cipher(crypto::Role::Responder, platform::system_clock());
  const auto theirs = keys.cipher(crypto::Role::Initiator, platform::system_clock());
  auto session = install(rt, *node, 43, session_to(peer.addr(), ours, true));
  auto relayed = [&] {
    return run(rt, [&]() -> asio::awaitable<bool> {
      auto state = co_await lock_state(core_of(*node));
      co_return state->sessions.find(43)->relayed;
    }());
  };
  // The forged punch comes from the session's own path address, which an unsigned punch could
  // confirm. The refusal therefore rests on the tag and not on the sender.
  crypto::AeadTag forged{};
  peer.send(node->local_addr(), proto::encode_punch_signed(43, 0, forged));
  // Silence is the expected result, so this waits a fixed time. It also gives the node time to
  // handle the packet before the flag is read.
  EXPECT_FALSE(peer.receive(200ms));
  EXPECT_TRUE(relayed());

  // The tag covers the kind of message and the sequence number. The same values must go into the
  // seal and the datagram, or the node would reject the punch like the forged one.
  const auto tag = crypto::seal_empty(*theirs, crypto::PunchKind::Punch, 1);
  peer.send(node->local_addr(), proto::encode_punch_signed(43, 1, tag));
  const auto ack = peer.receive(2s);
  ASSERT_TRUE(ack);
  // The ack is rebuilt with the node's own cipher, under the PunchAck kind and the echoed sequence
  // 1. Comparing whole datagrams works because sealing the same kind and number gives the same tag
  // again.
  const auto expected =
      proto::encode_punch_ack_signed(43, 1, crypto::seal_empty(*ours, crypto::PunchKind::PunchAck, 1));
  EXPECT_EQ(*ack, Bytes(expected.begin(), expected.end()));
  EXPECT_FALSE(relayed());
}

// ---- blobs through the relay ----

using proto::peer_blob::Candidates;

// An identity holds the secret key in its first 32 bytes and the public key after them; this takes
// the second part.
proto::PublicKey public_of(std::uint8_t seed) {
  const auto id = identity_of(seed);
  proto::PublicKey key;
  std::copy(id.begin() + 32, id.end(), key.begin());
  return key;
}

// The secret half of the same identity. It must be used with the seed given to public_of(), or the
// derived session keys will not match those of the node.
crypto::X25519Key identity_secret(std::uint8_t seed) {
  const auto id = identity_of(seed);
  crypto::X25519Key key;
  std::copy(id.begin(), id.begin() + 32, key.begin());
  return key;
}

proto::Salt salt_of(std::uint8_t b) {
  proto::Salt s;
  s.fill(b);
  return s;
}

// Compares field by field and without stopping, so a failure names each candidate that differs.
void expect_same(const CandidateSet& got, const CandidateSet& want) {
  EXPECT_EQ(got.lan, want.lan);
  EXPECT_EQ(got.mapped, want.mapped);
  EXPECT_EQ(got.ipv6, want.ipv6);
  EXPECT_EQ(got.signed_punch, want.signed_punch);
  EXPECT_EQ(got.observed_ip, want.observed_ip);
}

const proto::SocketV4 kPeerLan{{192, 168, 1, 5}, 9};
const proto::SocketV6 kPeerV6{{0x24, 0x00, 0xcb, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 7};
const proto::SocketV4 kObserved{{203, 0, 113, 9}, 4000};
// Punches expected from one relay connect to a silent peer, numbered 0 to 3.
constexpr std::uint32_t kBurstPasses = 4;

// A node whose relay is a socket held by the test: the test reads the node's requests from it and
// sends the relay's frames back by hand. start() has to run first in each test, since the other
// helpers use the node it binds.
class RelayedCandidates : public FakeRelayTest {
 protected:
  // Binds and registers the node in the given mode. RelayOnly suits tests with made-up public
  // addresses; Auto is for the test that wants to see the punches.
  void start(NetworkMode mode) {
    auto bound = Node::bind("candidates-test", {}, SocketAddress::loopback_v4(0), fake.addr(), identity_of(7), mode,
                            NodeContext{.runtime = &rt, .clock = &clock});
    ASSERT_TRUE(bound);
    node = bound.value();
    // Loopback routes: the probes find nothing, so our blobs are fixed.
    set_probe_targets(*node, {.v4 = SocketAddress::loopback_v4(80), .v6 = SocketAddress::loopback_v6(53)});
    // Set by hand so that the mapped part of our blob has a known value, which expect_our_blob()
    // looks for.
    set_mapped_addr(*node, addr("203.0.113.20:7000"));
    proto::RelayToken token;
    token.fill(1);
    registered(10, token);
  }
  // Returns an empty set when the session does not exist. The callers expect at least a LAN
  // candidate, so a missing session shows up as a failed comparison instead of a crash.
  CandidateSet entry_candidates(std::uint64_t id) {
    return run(rt, [&]() -> asio::awaitable<CandidateSet> {
      auto state = co_await lock_state(core_of(*node));
      const SessionEntry* e = state->sessions.find(id);
      co_return e ? e->candidates : CandidateSet{};
    }());
  }
  // Our own blob: the flag byte and the mapped address, nothing probed.
  void expect_our_blob(ByteView blob) {
    const auto ours = proto::peer_blob::read_endpoints(blob);
    // The flag is set although no IPv6 address is present: it tells the peer what we understand,
    // not what we have.
    EXPECT_EQ(ours.flag, proto::peer_blob::kFlagIpv6);
    EXPECT_FALSE(ours.lan);
    EXPECT_EQ(ours.mapped, (proto::SocketV4{{203, 0, 113, 20}, 7000}));
    EXPECT_FALSE(ours.ipv6);
  }
};

TEST_F(RelayedCandidates, RelayedHelloKeepsTheParsedSetAndIsAnsweredWithOurs) {
  start(NetworkMode::RelayOnly);  // no punch leaves loopback
  // The mapped address shares the observed IP but has port 5000 instead of 4000, so it survives
  // the filter and shows up in the stored set.
  const Bytes hello = proto::peer_blob::build(
      public_of(5), salt_of(2), {.lan = kPeerLan, .mapped = proto::SocketV4{{203, 0, 113, 9}, 5000}, .flag = true,
                                 .ipv6 = kPeerV6});
  send_frame(proto::Incoming{.from = 4, .from_addr = kObserved, .session = 77, .hello = hello});
  const auto request = decode_request(fake.receive());
  ASSERT_TRUE(request);
  const auto* answer = std::get_if<proto::Answer>(&*request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->session, 77u);
  EXPECT_EQ(answer->answer.size(), proto::peer_blob::kFlagEnd);  // v5: no extension
  expect_our_blob(answer->answer);

  const auto kept = entry_candidates(77);
  // The stored set must equal a direct parse of the same bytes with the address that the relay
  // reported. The literal checks after it make sure that the two sides don't agree merely by both
  // being empty.
  expect_same(kept, parse_candidates(hello, from_proto(kObserved)));
  EXPECT_EQ(kept.mapped, addr("203.0.113.9:5000"));
  EXPECT_TRUE(kept.signed_punch);
  auto accepted = run(rt, node->next_incoming());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->id(), 77u);
}

TEST_F(RelayedCandidates, PeerFoundKeepsTheMappedAddressOnlyOnANewPortOfTheObservedIp) {
  start(NetworkMode::RelayOnly);
  struct Case {
    const char* name;
    proto::SocketV4 mapped;
    std::optional<const char*> kept;
  };
  const std::vector<Case> cases = {
      {"the observed address itself", kObserved, {}},
      {"a new port of the observed IP", {{203, 0, 113, 9}, 5000}, "203.0.113.9:5000"},
      {"another public IP", {{198, 51, 100, 1}, 5000}, {}},
  };
  // Each case gets its own session id, 501 to 503, so an entry left by one can't be read as the
  // result of the next.
  std::uint64_t id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // Registers the pending relay connect directly, without running node->connect(), so the
    // PeerFound frame finds a matching id and the test can look at the session entry by itself.
    auto handle = run(rt, register_connect(core_of(*node), ConnectKind::Relay, id, std::nullopt, salt_of(3), std::nullopt, false));
    const Bytes blob = proto::peer_blob::build(public_of(5), salt_of(4),
                                               {.lan = kPeerLan, .mapped = c.mapped, .flag = true, .ipv6 = kPeerV6});
    send_frame(proto::PeerFound{.target = 4, .target_addr = kObserved, .session = id, .answer = blob,
                                .rate_cap_kbps = 0});
    // No reply is awaited here, so the node gets time to process the frame before the entry is
    // read.
    settle();
    const auto kept = entry_candidates(id);
    expect_same(kept, parse_candidates(blob, from_proto(kObserved)));
    EXPECT_EQ(kept.lan, addr("192.168.1.5:9"));
    EXPECT_EQ(kept.mapped, c.kept ? std::optional(addr(*c.kept)) : std::nullopt);
    EXPECT_EQ(kept.observed_ip, addr("203.0.113.9:0"));
    handle.disarm();
  }
}

// The session a relay connect hands over keeps the target's parsed set, so
// later punches from the target's other addresses are still accepted.
TEST_F(RelayedCandidates, ConnectedSessionKeepsTheTargetsCandidates) {
  start(NetworkMode::RelayOnly);  // no punch leaves loopback
  // The connect runs as its own task because the test has to act as the relay while it waits.
  auto fut = asio::co_spawn(runtime::executor(rt), as_optional(node->connect(4, std::nullopt, false)),
                            asio::use_future);
  const auto request = decode_request(fake.receive());
  ASSERT_TRUE(request);
  const auto* connect = std::get_if<proto::Connect>(&*request);
  ASSERT_TRUE(connect);
  const Bytes answer = proto::peer_blob::build(
      public_of(5), salt_of(6), {.lan = kPeerLan, .mapped = proto::SocketV4{{203, 0, 113, 9}, 5000}, .flag = true,
                                 .ipv6 = kPeerV6});
  // The session id is taken from the node's own Connect request; PeerFound has to repeat it to
  // reach the waiting connect.
  send_frame(proto::PeerFound{.target = 4, .target_addr = kObserved, .session = connect->session, .answer = answer,
                              .rate_cap_kbps = 0});
  // A bounded wait before get(), which would otherwise block without limit if the connect hung.
  ASSERT_EQ(fut.wait_for(kWaitLimit), std::future_status::ready);
  auto result = std::move(*fut.get());
  ASSERT_TRUE(result) << connect_error_text(result.error());
  EXPECT_TRUE(result.value().relayed);

  const auto kept = entry_candidates(connect->session);
  expect_same(kept, parse_candidates(answer, from_proto(kObserved)));
  EXPECT_EQ(kept.lan, addr("192.168.1.5:9"));
  EXPECT_EQ(kept.mapped, addr("203.0.113.9:5000"));
  EXPECT_TRUE(kept.signed_punch);
}

// The relay connect signs its punches exactly when the answer's candidate
// set carries the signed-punch flag.
TEST_F(RelayedCandidates, RelayConnectPunchesSignedOnlyForAPeerThatChecksThem) {
  for (const bool signed_punch : {false, true}) {
    SCOPED_TRACE(signed_punch);
    // Binds a new node for each pass, so neither the sequence numbers nor the session of the first
    // pass carry over into the second.
    start(NetworkMode::Auto);
    FakeSocket peer;
    auto fut = asio::co_spawn(runtime::executor(rt), as_optional(node->connect(4, std::nullopt, false)),
                              asio::use_future);
    const auto request = decode_request(fake.receive());
    ASSERT_TRUE(request);
    const auto* connect = std::get_if<proto::Connect>(&*request);
    ASSERT_TRUE(connect);
    // 64 bytes of key and salt, 6 for LAN, 6 for mapped and 1 flag byte make 77. A v6 node also
    // writes the 18 bytes of the IPv6 part, empty or not, to reach 95, and puts its 69-byte
    // extension behind them, 164 in all.
    EXPECT_EQ(connect->hello.size(), node->is_v6() ? 95u + 69u : 77u);  // v6: the IX extension of 69 bytes
    expect_our_blob(connect->hello);
    const auto hello_keys = proto::peer_blob::read_keys(connect->hello);
    ASSERT_TRUE(hello_keys);

    // Carries no addresses, so target_addr is the one place to punch and all punches arrive at the
    // peer socket. The flag is the only difference between the two passes.
    const Bytes answer = proto::peer_blob::build(public_of(5), salt_of(6), {.flag = signed_punch});
    send_frame(proto::PeerFound{.target = 4, .target_addr = to_proto(peer.addr()), .session = connect->session,
                                .answer = answer, .rate_cap_kbps = 0});
    // The limit is measured on the real clock, since the node's clock is moved by the loop itself
    // and would say nothing about a hang.
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (fut.wait_for(5ms) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "connect did not end";
      // The connect's pauses and deadline run on the manual clock, so without these steps it would
      // not finish.
      clock.advance(20ms);
    }
    auto result = std::move(*fut.get());
    ASSERT_TRUE(result) << connect_error_text(result.error());
    EXPECT_TRUE(result.value().relayed);  // no punch was answered

    // The peer's end of the session, derived from its secret key, our public key, the salts of
    // both blobs and the session id. The answer has no extension, so the v5 derivation applies
    // even when our hello offered v6.
    const auto responder = crypto::SessionCipher::from_v5(identity_secret(5), public_of(5), node->public_key(),
                                                          hello_keys->salt, salt_of(6), connect->session,
                                                          crypto::Role::Responder, clock);
    ASSERT_TRUE(responder);
    // The punches were sent while the connect ran and have been waiting in the socket since, so
    // they are read in order afterwards.
    for (std::uint32_t seq = 0; seq < kBurstPasses; ++seq) {
      const auto got = peer.receive(1s);
      ASSERT_TRUE(got) << "pass " << seq;
      auto msg = proto::decode_peer_msg(*got);
      ASSERT_TRUE(msg);
      if (signed_punch) {
        const auto* p = std::get_if<proto::PunchSigned>(&msg.value());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->seq, seq);
        // Verifying with the number expected for this pass shows that each punch has a tag of its
        // own, not one tag sent four times.
        EXPECT_TRUE(crypto::verify_empty(*responder.value(), crypto::PunchKind::Punch, seq, p->tag));
      } else {
        const auto* p = std::get_if<proto::Punch>(&msg.value());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->seq, seq);
      }
    }
    // Nothing may follow the fourth punch.
    EXPECT_FALSE(peer.receive(50ms));
  }
}

// A punch from an address of the session's stored candidate set moves the
// path there; the set is not filtered again.
TEST(PathOffer, PunchFromAStoredCandidateMovesThePath) {
  runtime::Runtime rt{2, 1};
  FakeSocket path, lan;
  auto node = bind_node(rt, SocketAddress::loopback_v4(9));
  SessionKeys keys;
  auto session = install(rt, *node, 44, session_to(path.addr(), keys.cipher(crypto::Role::Responder,
                                                                            platform::system_clock()),
                                                   true));
  run(rt, [&]() -> asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*node));
    // Written straight into the entry because the socket is on loopback, and parse_candidates()
    // drops a loopback LAN address. The punch below therefore succeeds only if the node trusts the
    // stored set as it is.
    state->sessions.find(44)->candidates.lan = lan.addr();
  }());
  // An unsigned punch is enough, since its sender equals a candidate in both address and port.
  lan.send(node->local_addr(), proto::encode_punch(44, 0));
  ASSERT_TRUE(lan.receive(2s));
  const auto now = run(rt, [&]() -> asio::awaitable<SocketAddress> {
    auto state = co_await lock_state(core_of(*node));
    co_return state->sessions.find(44)->peer_addr;
  }());
  EXPECT_EQ(now, lan.addr());
}

}  // namespace
}  // namespace kestrune::core::connection
