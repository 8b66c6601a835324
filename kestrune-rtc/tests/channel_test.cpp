// Data channels between the engine and the tests' peer (usrsctp under a
// second address token in this process), over memory with instants of the
// test's own: opening, messages both ways, bounds, refusals, the ends of an
// association, loss and two engines at once.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kestrune-rtc/dcep.hpp"
#include "kestrune-rtc/engine.hpp"
#include "kestrune-rtc/sctp.hpp"
#include "rtc_test_rig.hpp"

// After our header: its forward declaration of the stack's socket comes first.
#include <usrsctp.h>

namespace kestrune::rtc {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;

std::vector<std::uint8_t> chan_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A rig whose peer offers data channels, connected and with its association up.
struct ChannelRig : EngineRig {
  explicit ChannelRig(const std::string& setup = "actpass", std::uint16_t port = kSctpPort)
      : EngineRig(setup, nullptr, true, port) {
    connect();
    // Two seconds of the rig's own clock, not of real time, for the association to come up before
    // a test body starts.
    run_for(2s);
  }
  void run_for(std::chrono::milliseconds d) { run_until(now + d); }
  // Runs until `done` holds or `limit` of the test's time has passed.
  template <typename F>
  bool run_while_not(F done, std::chrono::milliseconds limit = 10s) {
    // The limit counts from the rig's present instant. The loop moves in steps of at most 20 ms
    // and cuts the last one short so as not to run past it.
    auto until = now + limit;
    while (!done() && now < until && !drive.error) run_until(std::min(until, now + 20ms));
    // Asked once more because the loop also ends on an engine error or at the limit. False can
    // therefore mean either, and tests print or check drive.error to tell them apart.
    return done();
  }
  // Filters the whole event history, so the result keeps growing over a test unless drive.events
  // is cleared.
  std::vector<ChannelOpen> engine_opens() const {
    std::vector<ChannelOpen> out;
    for (auto& e : drive.events)
      if (auto* o = std::get_if<ChannelOpen>(&e)) out.push_back(*o);
    return out;
  }
  // What the engine received on one channel, in the order of its events.
  std::vector<ChannelData> engine_data(std::uint16_t id) const {
    std::vector<ChannelData> out;
    for (auto& e : drive.events)
      if (auto* o = std::get_if<ChannelData>(&e); o && o->id == id) out.push_back(*o);
    return out;
  }
  // The opposite direction: what the peer received from the engine.
  std::vector<ChannelData> peer_data(std::uint16_t id) const {
    std::vector<ChannelData> out;
    for (auto& e : peer.channel_events)
      if (auto* o = std::get_if<ChannelData>(&e); o && o->id == id) out.push_back(*o);
    return out;
  }
  bool closed_at_engine(std::uint16_t id) const {
    for (auto& e : drive.events)
      if (auto* c = std::get_if<ChannelClose>(&e); c && c->id == id) return true;
    return false;
  }
  // The peer opens a channel and the engine reports it.
  std::uint16_t open(const dcep::Open& how) {
    auto id = peer.sctp->open(how);
    // A function returning a value cannot use the ASSERT macros, so a failed open is recorded here
    // and the caller goes on with 0.
    EXPECT_TRUE(id) << (id ? "" : id.error());
    // Counted before time moves, so that the wait below ends on a new report and not on that of an
    // earlier channel.
    std::size_t before = engine_opens().size();
    EXPECT_TRUE(run_while_not([&] { return engine_opens().size() > before; }));
    return id ? *id : 0;
  }
};

dcep::Open chan_open(std::string label, bool ordered = true, dcep::Reliability r = dcep::Reliability::reliable,
                     std::uint32_t value = 0) {
  dcep::Open o;
  o.label = std::move(label);
  // The same for every channel, so that a test can check that the protocol arrives beside the
  // label.
  o.protocol = "kestrune-test";
  o.ordered = ordered;
  o.reliability = r;
  o.reliability_value = value;
  return o;
}

TEST(RtcChannels, AnswerCarriesTheDataSection) {
  ChannelRig rig;
  EXPECT_NE(rig.answer.find("m=application 5000 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos) << rig.answer;
  EXPECT_NE(rig.answer.find("a=sctp-port:5000\r\n"), std::string::npos);
  EXPECT_NE(rig.answer.find("a=max-message-size:262144\r\n"), std::string::npos);
  // Three mids in the group: the data section is bundled with the two before it and shares their
  // transport.
  EXPECT_NE(rig.answer.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos);
}

TEST(RtcChannels, OpenIsAcknowledgedAndReportedInBothDtlsRoles) {
  // The peer as DTLS client opens even streams; as server, odd ones.
  for (auto [setup, parity] : {std::pair<const char*, int>{"actpass", 0}, {"passive", 1}}) {
    // A fresh rig for each role, since the role is settled while connecting.
    ChannelRig rig(setup);
    ASSERT_FALSE(rig.drive.error) << *rig.drive.error;
    ASSERT_TRUE(rig.peer.sctp && rig.peer.sctp->up()) << setup;
    auto id = rig.open(chan_open("input"));
    // The two DTLS sides take stream numbers of different parity, so both can open channels
    // without agreeing on a number first.
    EXPECT_EQ(id % 2, parity) << setup;
    auto opens = rig.engine_opens();
    ASSERT_EQ(opens.size(), 1u) << setup;
    EXPECT_EQ(opens[0].id, id);
    EXPECT_EQ(opens[0].label, "input");
    EXPECT_EQ(opens[0].protocol, "kestrune-test");
    ASSERT_TRUE(rig.engine->send(id, false, chan_bytes("ok")));
    EXPECT_TRUE(rig.run_while_not([&] { return rig.peer_data(id).size() == 1; })) << setup;
    // While the association lives, the process-wide tick comes at least every 20 ms.
    auto next = rig.pump();
    EXPECT_LE(next - rig.now, 20ms) << setup;
    EXPECT_FALSE(rig.drive.error) << setup;
  }
}

TEST(RtcChannels, MessagesBothWays) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  struct Case {
    bool binary;
    std::vector<std::uint8_t> bytes;
  };
  // SCTP cannot carry an empty message, so the data channel standard marks empty text and empty
  // binary with identifiers of their own; both must come back empty and of the right kind. The
  // last case is exactly as large as the bound allows.
  std::vector<Case> cases = {{false, chan_bytes("{\"type\":\"Input\"}")}, {true, {0, 1, 2, 255}}, {false, {}}, {true, {}},
                             {true, std::vector<std::uint8_t>(kMaxChannelMessage, 0x5A)}};
  for (auto& c : cases) {
    ASSERT_TRUE(rig.peer.sctp->send(id, c.binary, c.bytes));
    ASSERT_TRUE(rig.run_while_not([&] { return !rig.engine_data(id).empty(); })) << c.bytes.size() << " bytes";
    auto got = rig.engine_data(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].binary, c.binary);
    EXPECT_EQ(got[0].bytes, c.bytes);
    // And back.
    auto sent = rig.engine->send(id, c.binary, c.bytes);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(rig.run_while_not([&] { return !rig.peer_data(id).empty(); }));
    auto back = rig.peer_data(id);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].binary, c.binary);
    EXPECT_EQ(back[0].bytes, c.bytes);
    // Each round waits for a list to become non-empty, so a leftover event would end the next wait
    // at once and break the count of one.
    rig.drive.events.clear();
    rig.peer.channel_events.clear();
  }
  EXPECT_FALSE(rig.drive.error);
}

// The checksum we compute in the stack's place: the standard check value, and
// the stack's own routine over every length and alignment around the 8-byte steps.
TEST(RtcChannels, Crc32cAgreesWithTheStacksOwn) {
  const std::string check = "123456789";
  std::span<const std::uint8_t> nine(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  EXPECT_EQ(crc32c(nine), 0xE3069283u);
  EXPECT_EQ(crc32c_bytewise(nine), 0xE3069283u);
  std::vector<std::uint8_t> bytes(1200);
  // The odd factor makes the pattern repeat only after 256 bytes (7, 138, 13 and so on), so
  // skipped or swapped neighbours change the checksum.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Offsets 0 to 7 cover each alignment of an 8-byte step. The furthest read ends at 7 + 1140 =
  // 1147, within the 1200 bytes.
  for (std::size_t offset = 0; offset < 8; ++offset)
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 1052, 1140}) {
      std::span<const std::uint8_t> part(bytes.data() + offset, n);
      auto want = usrsctp_crc32c(bytes.data() + offset, n);
      EXPECT_EQ(crc32c(part), want) << offset << "+" << n;
      EXPECT_EQ(crc32c_bytewise(part), want) << offset << "+" << n;
    }
}

// The stack trusts the checksum we check: a packet damaged in its payload is
// not delivered, and the intact one after it is, once.
TEST(RtcChannels, APacketWithAWrongChecksumIsDropped) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  auto message = chan_bytes("{\"type\":\"Input\",\"x\":1}");
  ASSERT_TRUE(rig.peer.sctp->send(id, false, message));
  std::deque<std::vector<std::uint8_t>> packets;
  // Taken out by hand before the rig runs, so that the packet does not travel on its own and the
  // test decides what is sent.
  rig.peer.sctp->take_packets(packets);
  ASSERT_EQ(packets.size(), 1u);
  auto damaged = packets.front();
  // One bit flipped after the checksum was computed, so the two no longer agree.
  damaged.back() ^= 0x01;
  // DTLS protects the damaged bytes as they are and the record itself is valid. Only the SCTP
  // checksum can reject them.
  ASSERT_TRUE(rig.peer.dtls->write(damaged));
  rig.run_for(100ms);
  EXPECT_TRUE(rig.engine_data(id).empty());
  ASSERT_TRUE(rig.peer.dtls->write(packets.front()));
  ASSERT_TRUE(rig.run_while_not([&] { return !rig.engine_data(id).empty(); }));
  // Time for a second copy, such as a retransmission, to show up before counting.
  rig.run_for(100ms);
  auto got = rig.engine_data(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, message);
  EXPECT_FALSE(rig.drive.error);
}

TEST(RtcChannels, AMessageAboveTheBoundIsDroppedAndItsChannelReset) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  std::vector<std::uint8_t> big(kMaxChannelMessage + 1, 7);
  // send_raw takes the stream and the payload protocol identifier directly, which lets the test
  // write what the normal send is not used for here.
  ASSERT_TRUE(rig.peer.sctp->send_raw(id, 53, big));
  ASSERT_TRUE(rig.run_while_not([&] { return rig.closed_at_engine(id); }));
  EXPECT_TRUE(rig.engine_data(id).empty());
  EXPECT_EQ(rig.engine->channel_counters().oversized, 1u);
  // Our reset reached the peer: its side of the channel is closed too.
  EXPECT_TRUE(rig.run_while_not([&] {
    for (auto& e : rig.peer.channel_events)
      if (auto* c = std::get_if<ChannelClose>(&e); c && c->id == id) return true;
    return false;
  }));
  EXPECT_FALSE(rig.drive.error);
  // Ours to send is bounded the same way, and a closed channel says so.
  auto too_big = rig.engine->send(id, true, big);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("more than a channel carries"), std::string::npos);
  auto closed = rig.engine->send(id, false, chan_bytes("x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "the channel is not open");
}

TEST(RtcChannels, TheBrowsersCloseClosesOurSide) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  ASSERT_TRUE(rig.peer.sctp->close(id));
  ASSERT_TRUE(rig.run_while_not([&] { return rig.closed_at_engine(id); }));
  EXPECT_FALSE(rig.engine->send(id, false, chan_bytes("late")));
  // The stream is free again: a new OPEN on it is a new channel.
  auto again = rig.open(chan_open("again"));
  // The newest report is last, and its label tells the new channel from the first.
  EXPECT_EQ(rig.engine_opens().back().label, "again");
  (void)again;
  EXPECT_FALSE(rig.drive.error);
}

TEST(RtcChannels, SixtyFourChannelsAndNoMore) {
  ChannelRig rig;
  // Each open waits for the engine's report, so the limit is reached one channel at a time.
  for (int i = 0; i < 64; ++i) rig.open(chan_open("c" + std::to_string(i)));
  ASSERT_EQ(rig.engine_opens().size(), 64u);
  // A 65th OPEN, written by hand (our own side refuses to open it).
  auto open = dcep::write_open(chan_open("one too many"));
  // Stream 200 has the parity this peer opens with, so the refusal comes from the limit and is not
  // counted as a malformed OPEN.
  ASSERT_TRUE(rig.peer.sctp->send_raw(200, 50, open));
  ASSERT_TRUE(rig.run_while_not([&] { return rig.engine->channel_counters().refused_opens == 1; }));
  EXPECT_EQ(rig.engine_opens().size(), 64u);
  EXPECT_FALSE(rig.drive.error);
}

TEST(RtcChannels, BadEstablishmentAndDataAreCountedAndIgnored) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  auto good = dcep::write_open(chan_open("x"));
  auto past_end = good;
  // Byte 9 is the low byte of the label length. The message has 12 bytes of header, 1 of label and
  // 13 of protocol, 26 in all, so a label of 200 runs past its end.
  past_end[9] = 200;  // a label longer than the message
  std::vector<std::uint8_t> bad_type = good;
  // Byte 1 is the channel type, and 0x05 is none of those DCEP defines.
  bad_type[1] = 0x05;
  struct Case {
    const char* what;
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::uint8_t> bytes;
    // A pointer to member, so that each case names the counter it must raise and one loop serves
    // them all.
    std::uint64_t Engine::ChannelCounters::*counter;
  };
  // The refused OPENs and the stray data use streams of their own (10, 12, 11 and 14), so no case
  // depends on what an earlier one left behind.
  std::vector<Case> cases = {
      {"a label length past the end", 10, 50, past_end, &Engine::ChannelCounters::malformed_opens},
      {"an unknown channel type", 12, 50, bad_type, &Engine::ChannelCounters::malformed_opens},
      {"an OPEN on our own parity", 11, 50, good, &Engine::ChannelCounters::malformed_opens},
      {"an OPEN on an open stream", id, 50, good, &Engine::ChannelCounters::repeated_opens},
      {"an unknown PPID", id, 52, chan_bytes("x"), &Engine::ChannelCounters::unknown_ppid},
      {"data on a stream never opened", 14, 51, chan_bytes("x"), &Engine::ChannelCounters::no_channel},
  };
  for (auto& c : cases) {
    // Three cases raise malformed_opens, so the check is on the step from the value before, not on
    // an absolute count.
    auto before = rig.engine->channel_counters().*c.counter;
    std::size_t opens = rig.engine_opens().size();
    ASSERT_TRUE(rig.peer.sctp->send_raw(c.stream, c.ppid, c.bytes)) << c.what;
    EXPECT_TRUE(rig.run_while_not([&] { return rig.engine->channel_counters().*c.counter == before + 1; })) << c.what;
    EXPECT_EQ(rig.engine_opens().size(), opens) << c.what;
  }
  // Neither the unknown identifier nor the repeated OPEN on this stream may surface as data.
  EXPECT_TRUE(rig.engine_data(id).empty());
  // The channel still carries.
  ASSERT_TRUE(rig.peer.sctp->send(id, false, chan_bytes("still here")));
  EXPECT_TRUE(rig.run_while_not([&] { return rig.engine_data(id).size() == 1; }));
  EXPECT_FALSE(rig.drive.error);
}

TEST(RtcChannels, AnAbortOrShutdownFromTheBrowserIsTheEnd) {
  // ABORT ends an association at once while SHUTDOWN is a handshake; the engine must report both
  // with the same words.
  for (bool abort : {true, false}) {
    ChannelRig rig;
    rig.open(chan_open("input"));
    if (abort) rig.peer.sctp->abort();
    else rig.peer.sctp->shutdown();
    rig.pump();
    rig.run_for(1s);
    ASSERT_TRUE(rig.drive.error) << (abort ? "ABORT" : "SHUTDOWN");
    EXPECT_EQ(*rig.drive.error, "the browser closed the data connection");
  }
}

TEST(RtcChannels, ALostAssociationIsTheEnd) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  // The browser's SCTP is gone without a word, while its checks go on.
  rig.peer.sctp.reset();
  rig.peer.data = false;
  ASSERT_TRUE(rig.engine->send(id, false, chan_bytes("unanswered")));
  // SCTP gives up only after a run of retransmissions with growing pauses, which takes minutes,
  // hence a wide limit on the rig's clock.
  auto until = rig.now + 30min;
  auto next_check = rig.now;
  while (!rig.drive.error && rig.now < until) {
    // A check every 5 s keeps the connection underneath alive, so that the error can be put down
    // to the association alone.
    if (rig.now >= next_check) {
      rig.check();
      next_check = rig.now + 5s;
    }
    rig.run_until(rig.now + 200ms);
  }
  ASSERT_TRUE(rig.drive.error);
  EXPECT_EQ(*rig.drive.error, "the browser closed the data connection");
}

TEST(RtcChannels, OrderedMessagesSurviveLossAndReordering) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  rig.drive.loss = 0.03;
  constexpr int kCount = 1000;
  // Advances only when the peer's stack accepts a message. A refused one is tried again next turn
  // under the same number, which leaves no gaps in the sequence.
  int sent = 0;
  auto until = rig.now + 120s;
  while (rig.engine_data(id).size() < kCount && rig.now < until && !rig.drive.error) {
    // Ten a turn, so that many packets (and many losses) carry them.
    for (int k = 0; k < 10 && sent < kCount && rig.peer.sctp->send(id, false, chan_bytes("m" + std::to_string(sent))); ++k) ++sent;
    rig.run_until(rig.now + 20ms);
  }
  auto got = rig.engine_data(id);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount)) << (rig.drive.error ? *rig.drive.error : "");
  // Comparing by index proves order and completeness together: a swap, a gap or a repeat would put
  // the wrong text at some i.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].bytes, chan_bytes("m" + std::to_string(i))) << i;
  // Guards the test itself: without real losses and held-back packets the result would prove
  // nothing.
  EXPECT_GT(rig.drive.lost, 5u);
  EXPECT_GT(rig.drive.held_back, 5u);
}

TEST(RtcChannels, UnorderedWithoutRetransmissionsDeliversASubsetOnce) {
  ChannelRig rig;
  // Unordered with zero retransmissions: a message whose packet is lost is given up instead of
  // sent again.
  auto id = rig.open(chan_open("pointer", false, dcep::Reliability::retransmits, 0));
  rig.drive.loss = 0.10;
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(rig.peer.sctp->send(id, true, chan_bytes("p" + std::to_string(i))));
    // Lets time pass after every tenth message, at i = 9, 19 and so on, which spreads the 300 over
    // 30 turns and many packets.
    if (i % 10 == 9) rig.run_until(rig.now + 20ms);
  }
  rig.run_for(10s);
  ASSERT_FALSE(rig.drive.error) << *rig.drive.error;
  std::set<std::vector<std::uint8_t>> seen;
  // insert reports false for a value already in the set; the texts differ by number, so that can
  // only be a duplicate.
  for (auto& d : rig.engine_data(id)) EXPECT_TRUE(seen.insert(d.bytes).second) << "a message came twice";
  // More than 150 must arrive, so that losing nearly everything does not pass as a subset.
  EXPECT_GT(seen.size(), kCount / 2u);
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kCount)) << "10 % loss and nothing lost: nothing was abandoned";
}

TEST(RtcChannels, TwoEnginesOneDestroyedMidTransfer) {
  // Both rigs live in one process and share one SCTP stack with its timers.
  ChannelRig a, b;
  auto ida = a.open(chan_open("a"));
  auto idb = b.open(chan_open("b"));
  std::vector<std::uint8_t> chunk(16 * 1024, 1);
  // 20 chunks of 16 KiB are 320 KiB for each engine, queued before either rig runs.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(a.engine->send(ida, true, chunk));
    ASSERT_TRUE(b.engine->send(idb, true, chunk));
  }
  // One turn for a, so that its transfer is under way when its engine goes.
  a.pump();
  a.engine.reset();
  // b's ticks run every association's timers; a's are gone and none of it goes out.
  ASSERT_TRUE(b.run_while_not([&] { return b.peer_data(idb).size() == 20; }, 30s));
  EXPECT_FALSE(b.drive.error);
  // The peer's side is checked too, since a stray packet from a's association could show there
  // first.
  EXPECT_FALSE(b.peer.error);
  for (auto& d : b.peer_data(idb)) EXPECT_EQ(d.bytes, chunk);
}

TEST(RtcChannels, AFullSendBufferIsSaidAndNothingIsQueuedSilently) {
  ChannelRig rig;
  auto id = rig.open(chan_open("input"));
  std::vector<std::uint8_t> big(kMaxChannelMessage, 3);
  std::size_t accepted = 0;
  std::optional<std::string> refusal;
  // The clock stands still between sends, so nothing drains and the buffer must fill. 64 sends
  // would be 16 MiB.
  for (int i = 0; i < 64 && !refusal; ++i) {
    auto r = rig.engine->send(id, true, big);
    if (r) ++accepted;
    else refusal = r.error();
  }
  ASSERT_TRUE(refusal) << "64 sends of 256 KiB without a turn all fitted";
  EXPECT_EQ(*refusal, "the channel is full");
  // A message of the largest size must fit into an empty buffer, or it could never be sent.
  EXPECT_GE(accepted, 1u);
  // Every accepted message arrives, and nothing more.
  EXPECT_TRUE(rig.run_while_not([&] { return rig.peer_data(id).size() >= accepted; }, 30s));
  // A message that was refused but queued all the same would arrive in this extra second and upset
  // the count.
  rig.run_for(1s);
  EXPECT_EQ(rig.peer_data(id).size(), accepted);
  EXPECT_FALSE(rig.drive.error);
}

TEST(RtcChannels, TheOfferedSctpPortIsConnectedTo) {
  // The peer's association listens on 5001 and says so.
  ChannelRig rig("actpass", 5001);
  ASSERT_FALSE(rig.drive.error);
  ASSERT_TRUE(rig.peer.sctp && rig.peer.sctp->up());
  auto id = rig.open(chan_open("input"));
  ASSERT_TRUE(rig.engine->send(id, false, chan_bytes("over 5001")));
  EXPECT_TRUE(rig.run_while_not([&] { return rig.peer_data(id).size() == 1; }));
}

TEST(RtcChannels, OldDataChannelFormatIsRefused) {
  testing::TestPeer peer;
  std::string offer = peer.offer();
  // The old form names DTLS/SCTP and puts the SCTP port where the newer one has
  // webrtc-datachannel. Appended to an otherwise ordinary offer, it is the one thing to object to.
  offer += "m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n";
  auto parsed = Engine::parse_offer(offer);
  ASSERT_FALSE(parsed);
  // Refused as a whole with a reason of its own, instead of answering the media and dropping this
  // section.
  EXPECT_EQ(parsed.error(), "the offer uses an old data channel format");
}

}  // namespace
}  // namespace kestrune::rtc
