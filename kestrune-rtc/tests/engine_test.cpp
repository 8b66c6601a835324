// The engine against the tests' own peer: ICE-lite checks, DTLS in both roles,
// SRTP keys, consent freshness and the ways a connection ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kestrune-rtc/engine.hpp"
#include "rtc_test_rig.hpp"

namespace kestrune::rtc {
namespace {

using namespace std::chrono_literals;
using testing::Drive;
using testing::kTestHostAddress;
using testing::TestPeer;

using testing::EngineRig;

// Builds a 112-byte RTP packet: a 12-byte header and a payload counting from 0 to 99. The header
// holds version 2, payload type 41 with the marker clear, sequence number 1, timestamp 16 and SSRC
// 0x11223344. Type 41 is the first H.264 entry the rig's engine negotiates.
std::vector<std::uint8_t> engine_test_rtp() {
  std::vector<std::uint8_t> p = {0x80, 41, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x11, 0x22, 0x33, 0x44};
  for (int i = 0; i < 100; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

TEST(RtcEngine, ConnectsInBothDtlsRoles) {
  struct Case {
    const char* setup;
    DtlsRole role;
  };
  // The offered setup value decides the engine's role. It takes the server side whenever the offer
  // allows it, so actpass and active both give server, and only passive forces client.
  for (Case c : {Case{"actpass", DtlsRole::server}, Case{"active", DtlsRole::server}, Case{"passive", DtlsRole::client}}) {
    EngineRig rig(c.setup);
    // The answer states the engine's own role, not the peer's: a server waits for the ClientHello
    // and so answers passive.
    EXPECT_NE(rig.answer.find(c.role == DtlsRole::server ? "a=setup:passive" : "a=setup:active"), std::string::npos);
    rig.connect();
    // The streamed dereference is evaluated only when the assertion fails, which is exactly when
    // error holds a value.
    ASSERT_FALSE(rig.drive.error) << c.setup << ": " << *rig.drive.error;
    ASSERT_FALSE(rig.peer.error) << c.setup << ": " << *rig.peer.error;
    ASSERT_TRUE(rig.drive.connected()) << c.setup;
    EXPECT_EQ(rig.engine->dtls_role(), c.role);
    EXPECT_EQ(rig.drive.ice_states(),
              (std::vector<IceConnectionState>{IceConnectionState::Checking, IceConnectionState::Connected}));
    EXPECT_TRUE(rig.engine->may_send_media());
    for (auto& t : rig.drive.sent) EXPECT_LE(t.bytes.size(), 1200u) << "a datagram above the DTLS MTU";

    // The keys: our SRTP opens with the peer's inbound keys, its SRTCP with ours.
    auto keys = rig.peer.dtls->export_keys();
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(keys->profile, 7) << "AES-GCM is the first profile both offer";
    // The peer exports its keys from its own side, so remote is what the engine seals with and
    // local is what the engine opens with. The last argument is false for the session that opens
    // packets and true for the one that seals them.
    auto peer_in = std::move(SrtpSession::create(keys->profile, keys->remote, false)).value();
    auto peer_out = std::move(SrtpSession::create(keys->profile, keys->local, true)).value();
    auto rtp = engine_test_rtp();
    auto sealed = rig.engine->protect_rtp(rtp);
    ASSERT_TRUE(sealed) << sealed.error();
    // Without this a protect_rtp that passed the bytes straight through could go unnoticed.
    EXPECT_NE(*sealed, rtp);
    auto opened = peer_in->unprotect_rtp(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, rtp);
    // The smallest receiver report: type 201, no report blocks, and a length field of 1, which
    // means (1 + 1) * 4 = 8 bytes.
    std::vector<std::uint8_t> rr = {0x80, 201, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
    auto srtcp = peer_out->protect_rtcp(rr);
    ASSERT_TRUE(srtcp);
    auto rr_back = rig.engine->unprotect_rtcp(*srtcp);
    ASSERT_TRUE(rr_back) << rr_back.error();
    EXPECT_EQ(*rr_back, rr);
    // A replayed SRTCP packet is refused.
    EXPECT_FALSE(rig.engine->unprotect_rtcp(*srtcp));
  }
}

TEST(RtcEngine, ConnectedWaitsForTheNominationWhenDtlsFinishesFirst) {
  EngineRig rig;
  // A check without USE-CANDIDATE validates the path, which is enough for DTLS to run over it, but
  // nominates nothing.
  rig.check({.use_candidate = false});
  rig.pump();
  ASSERT_TRUE(rig.peer.dtls->start(DtlsRole::client));
  // Each handshake flight needs its own exchange between the two sides, hence several rounds.
  for (int i = 0; i < 10; ++i) rig.pump();
  ASSERT_FALSE(rig.drive.error) << *rig.drive.error;
  ASSERT_TRUE(rig.peer.dtls->done()) << "the handshake ran before any nomination";
  EXPECT_FALSE(rig.drive.connected());
  EXPECT_FALSE(rig.engine->may_send_media());
  // The default check carries the nomination, the one condition still open, so no further DTLS
  // traffic is needed before Connected.
  rig.check();
  rig.pump();
  EXPECT_TRUE(rig.drive.connected());
  EXPECT_TRUE(rig.engine->may_send_media());
}

TEST(RtcEngine, ChecksThatStopBeforeANominationEndTheConnection) {
  EngineRig rig;
  rig.check({.use_candidate = false});
  // The limit counts from the last check, so the instant is taken right after it. Steps at 59 s
  // and 61 s bracket a limit of 60 s.
  auto last = rig.now;
  rig.run_until(last + 59s);
  EXPECT_FALSE(rig.drive.error);
  rig.run_until(last + 61s);
  ASSERT_TRUE(rig.drive.error);
  EXPECT_EQ(*rig.drive.error, "the browser stopped answering connectivity checks");
}

// Two limits run from the same last check: 30 s without one gives Disconnected, and another 30 s
// gives the error.
TEST(RtcEngine, ConsentLapsesToDisconnectedAndThenToTheError) {
  EngineRig rig;
  rig.connect();
  ASSERT_TRUE(rig.drive.connected());
  auto connected_at = rig.now;
  rig.run_until(connected_at + 29s);
  EXPECT_EQ(rig.engine->ice_state(), IceConnectionState::Connected);
  rig.run_until(connected_at + 30s);
  EXPECT_EQ(rig.engine->ice_state(), IceConnectionState::Disconnected);
  EXPECT_FALSE(rig.engine->may_send_media());
  EXPECT_FALSE(rig.drive.error);
  // A check in between restores Connected and restarts the count.
  rig.run_until(connected_at + 45s);
  // Renewing consent takes only a valid check, so this one leaves out the nomination.
  rig.check({.use_candidate = false});
  rig.pump();
  EXPECT_EQ(rig.engine->ice_state(), IceConnectionState::Connected);
  auto restored_at = rig.now;
  rig.run_until(restored_at + 30s);
  EXPECT_EQ(rig.engine->ice_state(), IceConnectionState::Disconnected);
  // This is 104 s after the first connection, well past the 60 s that would have ended it had the
  // check at 45 s not restarted the count.
  rig.run_until(restored_at + 59s);
  EXPECT_FALSE(rig.drive.error);
  rig.run_until(restored_at + 61s);
  ASSERT_TRUE(rig.drive.error);
  EXPECT_EQ(*rig.drive.error, "the browser stopped answering connectivity checks");
  // The list holds state changes in order. The final loss adds no state of its own and shows only
  // as the error.
  EXPECT_EQ(rig.drive.ice_states(),
            (std::vector<IceConnectionState>{IceConnectionState::Checking, IceConnectionState::Connected,
                                             IceConnectionState::Disconnected, IceConnectionState::Connected,
                                             IceConnectionState::Disconnected}));
}

TEST(RtcEngine, DroppedFirstFlightIsRetransmitted) {
  EngineRig rig("passive");  // we are the DTLS client: our ClientHello is the first flight
  // Drops a single datagram; the count falls back to 0 once that has happened, which the assertion
  // below uses as proof that a flight was sent and lost.
  rig.drive.drop_next_to_peer = 1;
  rig.check();
  auto next = rig.pump();
  ASSERT_EQ(rig.drive.drop_next_to_peer, 0) << "the first flight went out";
  EXPECT_FALSE(rig.drive.connected());
  // pump returns the instant at which the engine next wants to be called. It has to come within a
  // second, or the retransmission would be served late.
  EXPECT_LE(next, rig.now + 1s);
  // OpenSSL times its retransmission by its own clock: let a real second pass.
  std::this_thread::sleep_for(1100ms);
  // The rig's clock is separate from the real one, so it has to move as well before the engine is
  // called for its timeout and asks OpenSSL to resend.
  rig.run_until(rig.now + 2s);
  for (int i = 0; i < 10 && !rig.drive.connected(); ++i) rig.pump();
  ASSERT_FALSE(rig.drive.error) << *rig.drive.error;
  EXPECT_TRUE(rig.drive.connected());
}

TEST(RtcEngine, NoHandshakeProgressForThirtySecondsIsAnError) {
  // As the client our flights are all lost; as the server the browser never starts.
  for (const char* setup : {"passive", "actpass"}) {
    EngineRig rig(setup);
    rig.drive.drop_to_peer = true;
    rig.check();
    rig.pump();
    auto started = rig.now;
    // Keep ICE fresh so only the handshake stalls.
    for (int s = 5; s <= 25; s += 5) {
      rig.run_until(started + std::chrono::seconds(s));
      rig.check();
    }
    rig.run_until(started + 29s);
    EXPECT_FALSE(rig.drive.error) << setup;
    rig.run_until(started + 31s);
    ASSERT_TRUE(rig.drive.error) << setup;
    EXPECT_EQ(*rig.drive.error, "the DTLS handshake made no progress for 30 s") << setup;
    EXPECT_FALSE(rig.drive.connected()) << setup;
  }
}

TEST(RtcEngine, WrongFingerprintFailsClosed) {
  // Created outside the loop so that the fingerprint whose address each rig receives outlives the
  // rig.
  auto other = std::move(Dtls::create()).value();
  for (const char* setup : {"actpass", "passive"}) {
    // The offer announces the other certificate's fingerprint while the peer presents its own, so
    // the mismatch shows up only once the handshake delivers the certificate.
    EngineRig rig(setup, &other->fingerprint());
    rig.connect();
    ASSERT_TRUE(rig.drive.error) << setup;
    EXPECT_EQ(*rig.drive.error, "the browser's certificate does not match its fingerprint") << setup;
    EXPECT_FALSE(rig.drive.connected()) << setup;
    // Failed for good: later input gets the same answer.
    auto again = rig.engine->handle_timeout(rig.now);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "the browser's certificate does not match its fingerprint");
  }
}

TEST(RtcEngine, CloseNotifyFromTheBrowserEnds) {
  EngineRig rig;
  rig.connect();
  ASSERT_TRUE(rig.drive.connected());
  rig.peer.dtls->close();
  // close only queues the close_notify on the peer's side; this round carries it to the engine.
  rig.pump();
  ASSERT_TRUE(rig.drive.error);
  EXPECT_EQ(*rig.drive.error, "the browser closed the connection");
}

TEST(RtcEngine, OurCloseSendsCloseNotify) {
  EngineRig rig;
  rig.connect();
  ASSERT_TRUE(rig.drive.connected());
  rig.engine->close();
  rig.pump();
  ASSERT_TRUE(rig.peer.error);
  EXPECT_EQ(*rig.peer.error, "the browser closed the connection");  // the peer's own words for a close_notify
}

TEST(RtcEngine, StunChecksThatAreRefused) {
  struct Case {
    const char* what;
    testing::RequestShape shape;
    int code;  // 0: no reply at all
  };
  std::vector<Case> cases = {
      {"no USERNAME", {.username = false}, 400},
      {"no MESSAGE-INTEGRITY", {.integrity = false}, 400},
      {"wrong password", {.key = "not-the-engine-password!"}, 401},
      {"wrong ufrag", {.username_text = "zzzzzzzz:peerufrg"}, 401},
      {"their ufrag wrong", {.username_text = "WILL-SET"}, 401},
      {"ICE-CONTROLLED", {.controlled = true}, 487},
  };
  // Each case gets a fresh rig, because the checks below expect exactly one reply and an engine
  // still in its first state.
  for (auto& c : cases) {
    EngineRig rig;
    // The engine's ufrag is known only once a rig exists, so the placeholder is replaced here. The
    // result has the right first half and a wrong second half, which shows that both halves of the
    // USERNAME are compared.
    if (std::string(c.shape.username_text) == "WILL-SET") c.shape.username_text = rig.peer.engine_ufrag + ":other";
    rig.check(c.shape);
    rig.pump();
    ASSERT_EQ(rig.peer.stun_replies.size(), 1u) << c.what;
    auto m = stun::parse(rig.peer.stun_replies[0]);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->type, stun::kBindingError) << c.what;
    EXPECT_TRUE(stun::check_fingerprint(*m)) << c.what;
    auto* e = m->find(stun::kErrorCode);
    ASSERT_TRUE(e) << c.what;
    // ERROR-CODE keeps the hundreds in its third byte and the rest in the fourth: 4 and 87 read as
    // 487.
    EXPECT_EQ(e->value[2] * 100 + e->value[3], c.code) << c.what;
    // A refused check leaves no trace in the connection: the state stays New and no event is
    // raised.
    EXPECT_EQ(rig.engine->ice_state(), IceConnectionState::New) << c.what;
    EXPECT_TRUE(rig.drive.events.empty()) << c.what;
  }
  {
    // A bad FINGERPRINT or a cut message gets no reply at all.
    EngineRig rig;
    auto bad = rig.peer.request();
    // FINGERPRINT is the last attribute of a STUN message, so flipping a bit in the final byte
    // damages its checksum and nothing else.
    bad.back() ^= 1;
    auto cut = rig.peer.request();
    // Eight bytes are the whole FINGERPRINT attribute, four of header and four of checksum. The
    // length in the message header still counts them, so it no longer fits the data.
    cut.resize(cut.size() - 8);
    // handle_input still reports success: an unreadable datagram is dropped and must not end the
    // connection.
    for (auto* bytes : {&bad, &cut}) EXPECT_TRUE(rig.engine->handle_input(rig.peer.address, kTestHostAddress, *bytes, rig.now));
    rig.pump();
    EXPECT_TRUE(rig.peer.stun_replies.empty());
    EXPECT_EQ(rig.engine->ice_state(), IceConnectionState::New);
  }
}

TEST(RtcEngine, SuccessResponseCarriesTheSourceAddress) {
  EngineRig rig;
  rig.check({.use_candidate = false});
  rig.pump();
  ASSERT_EQ(rig.peer.stun_replies.size(), 1u);
  auto m = stun::parse(rig.peer.stun_replies[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, stun::kBindingSuccess);
  // A STUN response is keyed with the same password as its request, here the engine's own.
  EXPECT_TRUE(stun::check_integrity(*m, rig.peer.engine_pwd));
  EXPECT_TRUE(stun::check_fingerprint(*m));
  auto* x = m->find(stun::kXorMappedAddress);
  ASSERT_TRUE(x);
  // The mapped port is stored XORed with 0x2112, the upper half of the STUN magic cookie. It sits
  // in bytes 2 and 3, after a reserved byte and the address family.
  std::uint16_t port = static_cast<std::uint16_t>(((x->value[2] << 8) | x->value[3]) ^ 0x2112);
  EXPECT_EQ(port, rig.peer.address.port);
  // Checking until a nomination; no DTLS yet.
  EXPECT_EQ(rig.engine->ice_state(), IceConnectionState::Checking);
  EXPECT_FALSE(rig.engine->may_send_media());
}

TEST(RtcEngine, AcceptsOnlyWhatIsOurs) {
  EngineRig rig;
  const Endpoint stranger = endpoint(127, 0, 0, 9, 1234);
  // A bare 13-byte DTLS record header: content type 22 for handshake, version 0xfefd for DTLS 1.2,
  // and a length of zero.
  std::vector<std::uint8_t> dtls_like = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> srtcp_like = {0x80, 201, 0, 1, 1, 2, 3, 4};
  auto req = rig.peer.request();
  // A check with the right credentials is accepted from an address not seen before; other traffic
  // needs a source that has already passed a check.
  EXPECT_TRUE(rig.engine->accepts(stranger, kTestHostAddress, req));
  EXPECT_FALSE(rig.engine->accepts(stranger, endpoint(127, 0, 0, 1, 5001), req)) << "not one of our candidates";
  EXPECT_FALSE(rig.engine->accepts(rig.peer.address, kTestHostAddress, dtls_like)) << "no valid check yet";
  EXPECT_FALSE(rig.engine->accepts(rig.peer.address, kTestHostAddress, srtcp_like));
  EXPECT_FALSE(rig.engine->accepts(rig.peer.address, kTestHostAddress,
                                   rig.peer.request({.username_text = "zzzzzzzz:peerufrg"})));
  EXPECT_FALSE(rig.engine->accepts(rig.peer.address, kTestHostAddress, std::vector<std::uint8_t>{70, 1, 2}))
      << "outside every demultiplexing range";
  rig.check({.use_candidate = false});
  EXPECT_TRUE(rig.engine->accepts(rig.peer.address, kTestHostAddress, dtls_like));
  EXPECT_TRUE(rig.engine->accepts(rig.peer.address, kTestHostAddress, srtcp_like));
  // accepts only answers a question. The stranger's request was acceptable above but never went
  // through handle_input, so its address is still unknown.
  EXPECT_FALSE(rig.engine->accepts(stranger, kTestHostAddress, dtls_like));
}

TEST(RtcEngine, ALaterNominationSwitchesThePath) {
  EngineRig rig;
  rig.connect();
  ASSERT_TRUE(rig.drive.connected());
  const Endpoint second = endpoint(127, 0, 0, 3, 40001);
  rig.check_from(second);
  rig.pump();
  // Clearing the list leaves only what close produces, so the last destination shows which path
  // the engine now uses.
  rig.drive.sent.clear();
  rig.engine->close();
  rig.pump();
  ASSERT_FALSE(rig.drive.sent.empty());
  EXPECT_EQ(rig.drive.sent.back().destination, second);
}

TEST(RtcEngine, AtMostEightSourcesAreTracked) {
  EngineRig rig;
  std::vector<std::uint8_t> dtls_like = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint8_t i = 0; i < 9; ++i) {
    rig.check_from(endpoint(127, 0, 1, i, 40000), {.use_candidate = false});
    // The one-second steps give each source a different last check, so it is clear which is
    // stalest when the ninth pushes one out.
    rig.now += 1s;
  }
  EXPECT_FALSE(rig.engine->accepts(endpoint(127, 0, 1, 0, 40000), kTestHostAddress, dtls_like)) << "the stalest went";
  for (std::uint8_t i = 1; i < 9; ++i)
    EXPECT_TRUE(rig.engine->accepts(endpoint(127, 0, 1, i, 40000), kTestHostAddress, dtls_like)) << int(i);
}

TEST(RtcEngine, TimeoutIsNeverPastAndAtMostASecondAhead) {
  EngineRig rig;
  rig.connect();
  ASSERT_TRUE(rig.drive.connected());
  // The steps add up, to 0, 1, 11 and 40 s after connecting. The last lies past the 30 s consent
  // limit but before the 60 s end, so handle_timeout still succeeds.
  for (auto step : {0s, 1s, 10s, 29s}) {
    auto at = rig.now + step;
    ASSERT_TRUE(rig.engine->handle_timeout(at));
    rig.now = at;
    // Drains the queued output; a Timeout is what poll_output returns once nothing else is
    // waiting.
    for (;;) {
      auto o = rig.engine->poll_output();
      if (auto* t = std::get_if<Timeout>(&o)) {
        EXPECT_GE(t->instant, at);
        EXPECT_LE(t->instant, at + 1s);
        break;
      }
    }
  }
}

TEST(RtcEngine, CandidateRefusals) {
  struct Case {
    Endpoint address;
    bool accepted;
  };
  for (Case c : {Case{endpoint(169, 254, 1, 1, 5000), false}, Case{endpoint(224, 0, 0, 1, 5000), false},
                 Case{endpoint(0, 0, 0, 0, 5000), false}, Case{endpoint(255, 255, 255, 255, 5000), false},
                 Case{endpoint(10, 0, 0, 1, 5000), true}, Case{endpoint(127, 0, 0, 1, 5000), true}}) {
    auto engine = std::move(Engine::create(Config{}, platform::MonoTime{})).value();
    auto r = engine->add_local_candidate({Candidate::Type::host, c.address, std::nullopt, "udp"});
    EXPECT_EQ(r.ok(), c.accepted) << c.address.text();
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "the address " + c.address.ip_text() +
                               " cannot be a candidate (link-local, multicast, unspecified or broadcast)");
    }
    // The same rule holds for a server-reflexive candidate's base.
    auto srflx = engine->add_local_candidate(
        {Candidate::Type::server_reflexive, endpoint(203, 0, 113, 5, 6000), c.address, "udp"});
    EXPECT_EQ(srflx.ok(), c.accepted) << c.address.text();
  }
  auto engine = std::move(Engine::create(Config{}, platform::MonoTime{})).value();
  // This address was accepted over udp above, which leaves the protocol as the only reason to
  // refuse.
  EXPECT_FALSE(engine->add_local_candidate({Candidate::Type::host, endpoint(10, 0, 0, 1, 5000), std::nullopt, "tcp"}));
}

TEST(RtcEngine, ConfigurationWithoutOpusRefusesAudio) {
  TestPeer peer;
  Config config;
  config.opus = false;
  auto engine = std::move(Engine::create(config, platform::MonoTime{})).value();
  ASSERT_TRUE(engine->add_local_candidate({Candidate::Type::host, kTestHostAddress, std::nullopt, "udp"}));
  auto answer = engine->accept_offer(**Engine::parse_offer(peer.offer()));
  ASSERT_TRUE(answer);
  // Port 0 is how SDP rejects a media section. The section has to stay in the answer, but its mid
  // leaves the BUNDLE group.
  EXPECT_NE(answer->find("m=audio 0 "), std::string::npos);
  EXPECT_NE(answer->find("a=group:BUNDLE 0\r\n"), std::string::npos);
  EXPECT_FALSE(engine->media(media_id("1")));
}

TEST(RtcEngine, AnswerAndNegotiatedMedia) {
  EngineRig rig;
  EXPECT_NE(rig.answer.find("a=fingerprint:sha-256 " + rig.engine->fingerprint()), std::string::npos);
  EXPECT_EQ(rig.peer.engine_ufrag.size(), 8u);
  EXPECT_EQ(rig.peer.engine_pwd.size(), 24u);
  // The priority follows the ICE formula for a host candidate: 126 * 2^24 + 65535 * 2^8 + (256 -
  // 1) = 2130706431.
  EXPECT_NE(rig.answer.find("a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"), std::string::npos);
  EXPECT_EQ(rig.engine->media(media_id("0")), (std::optional<std::vector<std::uint8_t>>{{41}}));
  EXPECT_EQ(rig.engine->media(media_id("1")), (std::optional<std::vector<std::uint8_t>>{{111}}));
  EXPECT_FALSE(rig.engine->media(media_id("7")));
  auto codecs = rig.engine->codecs();
  // Four H.264 profiles and Opus make at least five. The order matters, as the indexes below
  // expect the H.264 entries first and Opus last.
  ASSERT_GE(codecs.size(), 5u);
  EXPECT_EQ(codecs[0].pt, 41);   // f4
  EXPECT_EQ(codecs[1].pt, 116);  // 4d
  EXPECT_EQ(codecs[2].pt, 108);  // 42e0
  EXPECT_EQ(codecs[3].pt, 102);  // 42
  EXPECT_EQ(codecs.back().codec, "opus");
  // Two engines never share credentials or certificates.
  EngineRig other;
  EXPECT_NE(other.peer.engine_ufrag, rig.peer.engine_ufrag);
  EXPECT_NE(other.engine->fingerprint(), rig.engine->fingerprint());
}

}  // namespace
}  // namespace kestrune::rtc
