// The host's side of browser viewers: the offer's tables, the peer's output
// handling and media rewriting, the public address probe against the relay
// stand-in's STUN responder, the answer's failures and the drive's timing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "app/host/webrtc/answer.hpp"
#include "app/host/webrtc/drive.hpp"
#include "app/host/webrtc/offer_prep.hpp"
#include "app/host/webrtc/session.hpp"
#include "common/testing/thread_netns.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-rtc/tests/rtc_test_peer.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::app::host::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::log::Level;

// Builds expected ids through the same conversion the code uses, so that padding and replaced
// characters agree.
rtc::MediaId mid_of(std::string_view text) { return rtc::media_id(text); }

TEST(WebrtcOfferPrep, AllowedStunServers) {
  const std::vector<platform::IpAddress> relay{platform::IpAddress::v4(198, 51, 100, 7)};
  struct Case {
    std::vector<std::string> urls;
    std::vector<platform::IpAddress> allow;
    std::vector<std::string> want;
  };
  // Row by row: a host name, a turn URL and a missing port are left out; outer blanks and a
  // doubled prefix are tolerated and a bare address with port is taken, but stuns is not; an IPv6
  // server is left out even when its address is allowed; the list stops after three entries; and
  // an empty allow list lets nothing through.
  const Case cases[] = {
      {{"stun:198.51.100.7:3478", "stun:relay.example:3478", "turn:198.51.100.7:3478", "stun:198.51.100.7"},
       relay,
       {"198.51.100.7:3478"}},
      {{" stun:stun:198.51.100.7:3478 ", "198.51.100.7:3479", "stuns:198.51.100.7:5349"},
       relay,
       {"198.51.100.7:3478", "198.51.100.7:3479"}},
      {{"stun:198.51.100.8:3478", "stun:[::1]:3478"},
       {platform::IpAddress::v4(198, 51, 100, 8), *platform::IpAddress::parse("::1")},
       {"198.51.100.8:3478"}},
      {{"stun:198.51.100.7:1", "stun:198.51.100.7:2", "stun:198.51.100.7:3", "stun:198.51.100.7:4"},
       relay,
       {"198.51.100.7:1", "198.51.100.7:2", "198.51.100.7:3"}},
      {{"stun:198.51.100.7:3478"}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const rtc::Endpoint& e : allowed_stun_servers(c.urls, c.allow)) got.push_back(e.text());
    // The message uses the first URL, so a row needs at least one.
    EXPECT_EQ(got, c.want) << c.urls.front();
  }
}

TEST(WebrtcOfferPrep, MediaLinesAndMdnsCandidates) {
  const std::string sdp =
      "v=0\r\na=mid:early\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid: a-1 \r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:abcdefghijklmnopqrst\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
  // The mid before the first m= line belongs to no media and is ignored, as is the application
  // section. Blanks around a-1 are trimmed, the twenty letters are cut to sixteen, and the video
  // line ends in a bare line feed yet is still read.
  const std::vector<MediaLine> want{{mid_of("a-1"), MediaKind::audio}, {mid_of("abcdefghijklmnop"), MediaKind::video}};
  EXPECT_EQ(media_lines(sdp), want);
  // An id is sixteen bytes: the hyphen becomes an underscore and blanks fill the rest.
  EXPECT_EQ(std::string(mid_of("a-1").data(), 16), "a_1             ");

  const std::string offer =
      "a=candidate:1 1 udp 2122 4f1c0d2e-aaaa.local 53000 typ host\r\n"
      "a=candidate:2 1 udp 2122 192.168.1.5 53001 typ host\r\n"
      "a=note:printer.local is elsewhere\r\n";
  // The first candidate goes because its address ends in .local. The note also mentions a .local
  // name but is no candidate line, so it must stay.
  EXPECT_EQ(strip_mdns_candidates(offer),
            "a=candidate:2 1 udp 2122 192.168.1.5 53001 typ host\r\na=note:printer.local is elsewhere\r\n");
}

TEST(WebrtcBrowserLink, TheForwardersOfferOnlyToALiveLink) {
  BrowserLinkSlot slot;
  const Bytes datagram{0x80, 96, 0, 1};
  EXPECT_FALSE(offer_browser_media(slot, MediaItem::Kind::Video, datagram)) << "no link";
  auto [tx, rx] = core::runtime::make_unbounded_channel<MediaItem>();
  auto live = std::make_shared<std::atomic<bool>>(false);
  // The link shares the live flag with the test, so the store further down changes what the
  // forwarder sees without touching the slot again.
  slot.link = BrowserLink{tx, live};
  EXPECT_FALSE(offer_browser_media(slot, MediaItem::Kind::Video, datagram)) << "not live";
  live->store(true);
  EXPECT_TRUE(offer_browser_media(slot, MediaItem::Kind::Audio, datagram));
  auto item = rx.try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, MediaItem::Kind::Audio);
  EXPECT_EQ(item->datagram, datagram);
  // Declared outside the block so that the slot outlives its holder, as it would for a forwarder
  // that copied the pointer.
  std::shared_ptr<BrowserLinkSlot> shared;
  {
    BrowserLinkHolder holder;
    holder.slot->link = BrowserLink{tx, live};
    shared = holder.slot;
  }
  // The session's end empties the slot even while a forwarder still holds it.
  EXPECT_FALSE(shared->link);
}

// A peer whose engine accepted the test browser's offer; outputs are fed by hand.
struct PeerRig {
  // Comes before the session because the session's socket is built on this context and members are
  // destroyed in reverse order. No test runs it; the session's methods are called directly.
  asio::io_context io;
  rtc::testing::TestPeer browser;
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(false);
  core::runtime::Receiver<Bytes> inbound;
  std::unique_ptr<WebRtcSession> session;
  // The time given to the engine and to the forwarded packets. It stands still, so nothing in
  // these tests depends on elapsed time.
  platform::MonoTime now = platform::MonoTime{} + 1000s;

  // inbound_room sets how many messages to the session fit before further ones are lost;
  // audio_only makes the browser look as if it had offered no video.
  explicit PeerRig(std::size_t inbound_room = 256, bool audio_only = false) {
    auto engine = std::move(rtc::Engine::create(rtc_config(), now)).value();
    EXPECT_TRUE(engine->add_local_candidate({rtc::Candidate::Type::host, rtc::testing::kTestHostAddress}));
    const std::string offer_text = browser.offer();
    auto offer = rtc::Engine::parse_offer(offer_text);
    EXPECT_TRUE(engine->accept_offer(**offer));
    auto [tx, rx] = core::runtime::make_channel<Bytes>(inbound_room);
    inbound = std::move(rx);
    session = std::make_unique<WebRtcSession>(std::move(engine), std::move(bind_socket(io.get_executor())).value(),
                                              rtc::testing::kTestHostAddress, tx, live, now);
    // Set by hand because no answer task runs here. The Connected event chooses the video and
    // audio lines from this list, so it must be filled before that event is fed.
    session->media_lines = media_lines(offer_text);
    if (audio_only) std::erase_if(session->media_lines, [](const MediaLine& l) { return l.kind == MediaKind::video; });
  }
  // Empties the queue as it reads, so that each check sees just what came since the one before and
  // a small queue has room again.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (auto b = inbound.try_receive()) out.emplace_back(b->begin(), b->end());
    return out;
  }
  void event(rtc::Event e) { session->on_output(rtc::Output(std::move(e))); }
  // Counts packets that reached the engine. The rig has no real connection, so a packet handed
  // over ends in one of these counters for unsent media. A sum that stays the same means the
  // session itself dropped the packet.
  std::uint64_t written() const {
    const rtc::MediaCounters& c = session->rtc->media_counters();
    return c.not_connected + c.no_stream + c.wrong_pt + c.dropped_nal + c.repeated + c.unsplittable;
  }
};

// Lays out a 12-byte RTP header and the payload: flags, payload type, sequence number with the
// high byte first (300 becomes 1, 44), timestamp 9 and source 1. The flags 0x80 mean version 2;
// 0xA0 adds the padding bit and 0x90 the extension bit.
Bytes rtp(std::uint8_t pt, std::uint16_t seq, Bytes payload = {0x41, 1, 2, 3}, std::uint8_t first = 0x80) {
  Bytes p{first, pt, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 9, 0, 0, 0, 1};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(WebrtcPeer, OutputsLogOnceQueueKeyFramesAndDropWhenFull) {
  core::log::CaptureSink logs;
  // Room for two makes the third key frame request below overflow.
  PeerRig rig(2);
  // Disconnected before the connection was up: already false, nothing queued.
  rig.event(rtc::IceStateChanged{rtc::IceConnectionState::Disconnected});
  EXPECT_TRUE(rig.queued().empty());
  rig.event(rtc::Connected{});
  EXPECT_TRUE(rig.live->load());
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kMediaLinesLog));
  rig.event(rtc::IceStateChanged{rtc::IceConnectionState::Connected});
  rig.event(rtc::IceStateChanged{rtc::IceConnectionState::Connected});
  // The second Connected state changes nothing, so the path record is not repeated.
  EXPECT_EQ(logs.count(Level::Info, kLogTarget, kPathChangedLog), 1u);
  // Connected and the two ICE states together ask for one key frame, not three.
  EXPECT_EQ(rig.queued(), std::vector<std::string>{std::string(kKeyframePayload)});
  // Three requests, room for two: the third is lost.
  for (int i = 0; i < 3; ++i) rig.event(rtc::KeyframeRequest{mid_of("0"), rtc::KeyframeKind::PLI});
  EXPECT_EQ(rig.queued().size(), 2u);
  // Data from the browser's channel goes into the same queue byte for byte; the drain just above
  // made room for it.
  rig.event(rtc::ChannelData{1, false, Bytes{'{', '}'}});
  EXPECT_EQ(rig.queued(), std::vector<std::string>{"{}"});
  rig.event(rtc::IceStateChanged{rtc::IceConnectionState::Disconnected});
  EXPECT_FALSE(rig.live->load());
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kPathChangedLog, {{"live", false}}));
  // Two Disconnected and two Connected events were fed. Unlike the path record, this one is
  // written for a repeated state as well.
  EXPECT_EQ(logs.count(Level::Info, kLogTarget, kIceStateLog), 4u);
}

// With ample room the requests are not merged, which shows that the loss in the test before came
// from the full queue alone.
TEST(WebrtcPeer, ThreeKeyFrameRequestsQueueThree) {
  PeerRig rig;
  for (int i = 0; i < 3; ++i) rig.event(rtc::KeyframeRequest{mid_of("0"), rtc::KeyframeKind::FIR});
  EXPECT_EQ(rig.queued().size(), 3u);
}

TEST(WebrtcPeer, AnAudioOnlyOfferSendsAudioAndStaysNotLive) {
  core::log::CaptureSink logs;
  PeerRig rig(256, true);
  rig.event(rtc::Connected{});
  // The audio line alone does not make the link live, so forwarders that check the flag hold their
  // media back.
  EXPECT_FALSE(rig.live->load());
  EXPECT_TRUE(rig.session->audio.chosen);
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kMediaLinesLog, {{"video", "none"}}));
  // Without a chosen video line the packet stops in the session; the audio packet after it, type
  // 97, does reach the engine.
  rig.session->forward_rtp(true, rtp(96, 1), rig.now);
  EXPECT_EQ(rig.written(), 0u);
  rig.session->forward_rtp(false, rtp(97, 1), rig.now);
  EXPECT_EQ(rig.written(), 1u);
}

TEST(WebrtcPeer, ForwardRtpChecksAndSequenceNumbers) {
  PeerRig rig;
  rig.session->forward_rtp(true, rtp(96, 7), rig.now);
  EXPECT_EQ(rig.written(), 0u) << "before the connection is up";
  rig.event(rtc::Connected{});
  ASSERT_TRUE(rig.session->video.chosen);

  struct Drop {
    const char* name;
    Bytes packet;
  };
  // The last payload byte, 9, is the padding count, but only 4 bytes follow the header.
  Bytes padded_too_far = rtp(96, 1, {0x41, 1, 2, 9}, 0xA0);
  // The extension bit is set and the packet ends right after the 12-byte header, so the
  // extension's own header is missing.
  Bytes cut_extension = rtp(96, 1, {}, 0x90);
  const Drop drops[] = {{"payload type 100", rtp(100, 1)},
                        {"version 1", rtp(96, 1, {0x41}, 0x40)},
                        {"padding beyond the size", padded_too_far},
                        {"cut extension header", cut_extension},
                        {"short", Bytes(11, 0x80)}};
  for (const Drop& d : drops) {
    rig.session->forward_rtp(true, d.packet, rig.now);
    EXPECT_EQ(rig.written(), 0u) << d.name;
  }
  // Dropped packets must leave the numbering alone; otherwise a bad one would become the base for
  // the next good packet.
  EXPECT_FALSE(rig.session->video.last_seq);

  struct Step {
    std::uint16_t seq;
    std::uint64_t want;
  };
  // The wrap continues at 65536; three older gives last - 3; an encoder that
  // restarts low after a start near 0 goes forward instead of sticking at 0.
  const Step steps[] = {{65534, 65534}, {65535, 65535}, {0, 65536}, {65533, 65533}, {65534, 65534}};
  // last_seq moves back with a late packet: after 65536 comes 65533, and the next 65534 is counted
  // from there, not from the highest number seen.
  for (const Step& s : steps) {
    rig.session->forward_rtp(true, rtp(96, s.seq), rig.now);
    EXPECT_EQ(rig.session->video.last_seq, s.want) << s.seq;
  }
  EXPECT_EQ(extend_sequence(std::nullopt, 5), 5u);
  // The results fit a step read as a signed 16-bit difference: 5 to 2 is -3 and gives 2. If the
  // sum would be 0 or less, the step is taken forwards instead: 5 to 0 is 65531 ahead, giving
  // 65536, and 3 to 65534 is also 65531 ahead, giving 65534.
  EXPECT_EQ(extend_sequence(5, 2), 2u);
  EXPECT_EQ(extend_sequence(5, 0), 65536u) << "a sum of 0 reads as the forward wrap";
  EXPECT_EQ(extend_sequence(3, 65534), 65534u);
  EXPECT_EQ(extend_sequence(65534, 65535), 65535u) << "later packets after the restart go on";

  // Padding 4 is cut (the engine sees the payload; it was counted as written).
  const std::uint64_t before = rig.written();
  // The last byte, 4, counts itself and the three zeros before it, which leaves 0x41, 1, 2, 3 as
  // payload.
  rig.session->forward_rtp(true, rtp(96, 2, {0x41, 1, 2, 3, 0, 0, 0, 4}, 0xA0), rig.now);
  EXPECT_EQ(rig.written(), before + 1);
  // A header extension of one word is skipped.
  rig.session->forward_rtp(true, rtp(96, 3, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0x41, 5}, 0x90), rig.now);
  // In that packet 0xBE, 0xDE is the extension's profile and 0, 1 its length in 32-bit words, so
  // the bytes 1 to 4 are skipped and the payload is 0x41, 5.
  EXPECT_EQ(rig.written(), before + 2);
}

// One task run to its end on a runtime, bounded.
template <class T>
T run_bounded(core::runtime::Runtime& rt, core::runtime::Task<T> task) {
  // use_future also carries an exception out of the task, and get() throws it again in the test.
  auto f = asio::co_spawn(core::runtime::executor(rt), std::move(task), asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end";
    // There is no T to return, and the task may still be using the caller's locals, so going on is
    // not possible.
    std::abort();
  }
  return f.get();
}

struct ProbeRig {
  core::runtime::Runtime rt{2, 1};
  std::unique_ptr<tools::relay_standin::RelayStandin> relay =
      std::move(tools::relay_standin::RelayStandin::create()).value();
  ProbeRig() { relay->start(); }
  ~ProbeRig() { relay->stop(); }

  std::optional<rtc::Endpoint> probe(const std::vector<rtc::Endpoint>& servers, rtc::Endpoint* local = nullptr) {
    // The coroutine reaches its captures through the lambda object, which lives until the end of
    // this full expression. That is long enough because run_bounded waits for the task inside it.
    return run_bounded(rt, [&]() -> core::runtime::Task<std::optional<rtc::Endpoint>> {
      auto socket = std::move(bind_socket(core::runtime::executor(rt))).value();
      if (local) *local = rtc::Endpoint{0x7F000001u, socket.local_endpoint().port()};
      const TransactionId id = stun_transaction_id();
      auto probing = probe_public_address(socket, servers, id, core::runtime::system_clock());
      co_return co_await std::move(probing);
    }());
  }
  rtc::Endpoint server() const { return rtc::endpoint(127, 0, 0, 1, relay->port()); }
};

TEST(WebrtcProbe, AgainstTheRelayStandin) {
  ProbeRig rig;
  rtc::Endpoint local{};
  EXPECT_EQ(rig.probe({rig.server()}, &local), local);

  rig.relay->update_script([](auto& s) { s.stun.mode = tools::relay_standin::StunMode::mapped_first; });
  EXPECT_EQ(rig.probe({rig.server()}, &local), local) << "the XOR form after MAPPED-ADDRESS wins";

  rig.relay->update_script([](auto& s) {
    s.stun.mode = tools::relay_standin::StunMode::answer;
    s.stun.reflect = std::array<std::uint8_t, 4>{127, 0, 0, 2};
  });
  auto reflected = rig.probe({rig.server()}, &local);
  ASSERT_TRUE(reflected);
  EXPECT_EQ(reflected->text(), "127.0.0.2:" + std::to_string(local.port));

  for (auto mode : {tools::relay_standin::StunMode::wrong_id, tools::relay_standin::StunMode::ipv6_only,
                    tools::relay_standin::StunMode::silent}) {
    rig.relay->update_script([&](auto& s) { s.stun.mode = mode; });
    // Taken anew for each mode, so that requests from earlier probes do not count towards the
    // three expected here.
    const auto before = rig.relay->counters().stun_requests;
    EXPECT_FALSE(rig.probe({rig.server()}));
    // Sent at 0, 250 and 500 ms, each answered and ignored, until 700 ms.
    EXPECT_TRUE(rig.relay->wait_until([&](const auto& c) { return c.stun_requests >= before + 3; }, 5000ms));
  }
}

TEST(WebrtcProbe, AClosedPortEndsTheProbeAtOnce) {
  ProbeRig rig;
  // Binding and closing a socket yields a port with no listener; on loopback a datagram sent there
  // is refused, and the probe's receive reports it.
  auto closed = std::move(bind_socket(core::runtime::executor(rig.rt))).value();
  const std::uint16_t port = closed.local_endpoint().port();
  closed.close();
  // Nobody advances this clock, so neither a resend nor the probe's time limit can fire. A probe
  // that waited on them would run into the bound of run_bounded.
  platform::sim::ManualClock never;
  core::runtime::ManualClock still(never);
  // Time never moves: only the refused receive can end it.
  auto got = run_bounded(rig.rt, [&]() -> core::runtime::Task<std::optional<rtc::Endpoint>> {
    auto socket = std::move(bind_socket(core::runtime::executor(rig.rt))).value();
    const std::vector<rtc::Endpoint> servers{rtc::endpoint(127, 0, 0, 1, port)};
    const TransactionId id = stun_transaction_id();
    auto probing = probe_public_address(socket, servers, id, still);
    co_return co_await std::move(probing);
  }());
  EXPECT_FALSE(got);
}

TEST(WebrtcProbe, BindingAnswersAreRead) {
  const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // A STUN success answer to a Binding request: type 0x0101, length 12 for the one attribute that
  // follows, and the magic cookie 0x2112A442. The transaction id completes the 20-byte header.
  Bytes head{0x01, 0x01, 0, 12, 0x21, 0x12, 0xA4, 0x42};
  head.insert(head.end(), id.begin(), id.end());
  Bytes good = head;
  // XOR-MAPPED-ADDRESS with 8 bytes of value, family 1 for IPv4. The port is XORed with the upper
  // half of the cookie and the address with the whole of it: 0x1234 is 4660, and the last four
  // bytes give 127.0.0.1.
  Bytes attr{0, 0x20, 0, 8, 0, 1, 0x21 ^ 0x12, 0x12 ^ 0x34, 0x21 ^ 127, 0x12, 0xA4, 0x42 ^ 1};
  good.insert(good.end(), attr.begin(), attr.end());
  auto r = read_binding_answer(good, id);
  ASSERT_TRUE(r && r->xor_mapped);
  EXPECT_EQ(r->xor_mapped->text(), "127.0.0.1:4660");
  Bytes runs_past = good;
  // Byte 23 is the low byte of the attribute's length, after 20 bytes of header and 3 of the
  // attribute. A 9 there claims one byte more than the message holds.
  runs_past[23] = 9;  // a value longer than the message
  EXPECT_FALSE(read_binding_answer(runs_past, id));
  Bytes short_length = head;
  // A length of 0 fits the bare 20-byte header, but without attributes there is no address to
  // read.
  short_length[3] = 0;
  EXPECT_FALSE(read_binding_answer(short_length, id));
  // An otherwise good answer with another transaction id belongs to a different request and must
  // be ignored.
  TransactionId other = id;
  other[0] = 99;
  EXPECT_FALSE(read_binding_answer(good, other));
}

// The answer task with a test browser's offer, its outbox and a slot.
struct AnswerRig {
  core::runtime::Runtime rt{2, 1};
  rtc::testing::TestPeer browser;
  std::shared_ptr<BrowserLinkSlot> slot = std::make_shared<BrowserLinkSlot>();
  core::runtime::Receiver<wire::DataMsg> outbox;
  core::runtime::Receiver<Bytes> loopback;
  OutboundSender out_tx;
  BrowserSender loop_tx;
  AnswerRig() {
    auto [o_tx, o_rx] = core::runtime::make_channel<wire::DataMsg>(8);
    auto [l_tx, l_rx] = core::runtime::make_channel<Bytes>(256);
    outbox = std::move(o_rx);
    loopback = std::move(l_rx);
    out_tx = o_tx;
    loop_tx = l_tx;
  }
  // Runs the answer task to its end and takes one message from the outbox. A missing or different
  // message comes back as an error text, so the tests fail with something to read. After a
  // successful answer the peer goes on running on rt, which is why tests poll for its later
  // effects.
  wire::RtcAnswer answer(std::string sdp, AnswerDeps deps = {}, std::vector<std::string> stun = {}) {
    AnswerInputs in{std::move(sdp), std::move(stun), {platform::IpAddress::loopback_v4()}, slot, loop_tx, out_tx};
    if (!deps.primary_ipv4) deps.primary_ipv4 = [] { return std::optional<std::uint32_t>(0x7F000001u); };
    deps.executor = core::runtime::executor(rt);
    run_bounded(rt, answer_browser_offer(std::move(in), std::move(deps)));
    auto got = outbox.try_receive();
    if (!got) return wire::RtcAnswer{"", "no answer"};
    auto* a = std::get_if<wire::RtcAnswer>(&*got);
    return a ? *a : wire::RtcAnswer{"", "another message"};
  }
  // Waits until `done` holds (bounded).
  static bool eventually(const std::function<bool()>& done) {
    // 1000 rounds of 10 ms allow about ten seconds; the check after the loop still counts a change
    // made during the last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST(WebrtcAnswer, FailuresAnswerTheirErrorAndLeaveTheSlot) {
  core::log::CaptureSink logs;
  AnswerRig rig;
  auto [keep_tx, keep_rx] = core::runtime::make_unbounded_channel<MediaItem>();
  const auto earlier = std::make_shared<std::atomic<bool>>(true);
  // Stands for a browser that is already connected. The three failures below must leave this link
  // as it is.
  rig.slot->link = BrowserLink{keep_tx, earlier};

  const auto bad = rig.answer("not an offer");
  EXPECT_TRUE(bad.sdp.empty());
  EXPECT_TRUE(bad.error.starts_with(kBadOffer)) << bad.error;

  AnswerDeps link_local;
  link_local.primary_ipv4 = [] { return std::optional<std::uint32_t>(0xA9FE0101u); };  // 169.254.1.1
  const auto refused = rig.answer(rig.browser.offer(), link_local);
  EXPECT_NE(refused.error.find("cannot be a candidate"), std::string::npos) << refused.error;
  EXPECT_TRUE(logs.contains(Level::Info, kHostLogTarget, kNoDirectPathLog, {{"error", refused.error}}));

  // An offer that parses but has nothing the engine can take.
  std::string no_fingerprint;
  const std::string offer_text = rig.browser.offer();
  // Copies the offer line by line without its fingerprint lines, so it still parses but lacks what
  // DTLS needs to check the peer.
  for (std::string_view rest = offer_text; !rest.empty();) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (!line.starts_with("a=fingerprint:")) no_fingerprint += std::string(line) + "\r\n";
    // When no line end is left, the rest becomes empty and ends the loop; otherwise 2 steps over
    // the CR and LF.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }
  const auto not_taken = rig.answer(no_fingerprint);
  EXPECT_FALSE(not_taken.error.empty());
  EXPECT_TRUE(not_taken.sdp.empty());

  std::scoped_lock lock(rig.slot->mu);
  ASSERT_TRUE(rig.slot->link);
  // The same flag and a channel that is still open show that the earlier peer was neither replaced
  // nor ended.
  EXPECT_EQ(rig.slot->link->live, earlier);
  EXPECT_FALSE(keep_tx.is_closed());
}

TEST(WebrtcAnswer, ASecondOfferEndsTheFirstPeer) {
  core::log::CaptureSink logs;
  AnswerRig rig;
  const auto first = rig.answer(rig.browser.offer());
  ASSERT_TRUE(first.error.empty()) << first.error;
  EXPECT_NE(first.sdp.find("a=candidate:"), std::string::npos);
  // No STUN server was passed, so there is no public address to report.
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kAnsweredLog, {{"public", "none"}}));
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kNoStunLog));
  std::shared_ptr<std::atomic<bool>> first_live;
  {
    std::scoped_lock lock(rig.slot->mu);
    ASSERT_TRUE(rig.slot->link);
    // A copy of the pointer keeps the first flag readable after the second offer has replaced the
    // link. The block ends the lock before that offer is answered.
    first_live = rig.slot->link->live;
  }
  // As if that path had come up: its end must say it went.
  first_live->store(true);
  const auto second = rig.answer(rig.browser.offer());
  ASSERT_TRUE(second.error.empty()) << second.error;
  // The first peer ends on the runtime's threads, possibly after the second answer is out, so its
  // record is waited for.
  EXPECT_TRUE(AnswerRig::eventually(
      [&] { return logs.contains(Level::Info, kLogTarget, kPathChangedLog, {{"live", false}}); }));
  EXPECT_FALSE(first_live->load());
  std::scoped_lock lock(rig.slot->mu);
  EXPECT_NE(rig.slot->link->live, first_live);
  rig.slot->link.reset();
}

TEST(WebrtcAnswer, AnAllowedStunServerGivesAServerReflexiveCandidate) {
  AnswerRig rig;
  auto relay = std::move(tools::relay_standin::RelayStandin::create()).value();
  relay->start();
  // This URL gets through because the rig's allow list holds the loopback address.
  const std::string url = "stun:127.0.0.1:" + std::to_string(relay->port());
  // The reflected address equals the host candidate: no second candidate.
  const auto same = rig.answer(rig.browser.offer(), {}, {url});
  EXPECT_EQ(same.sdp.find("typ srflx"), std::string::npos) << same.sdp;
  // The address now differs from the host candidate, so it is worth a candidate of its own.
  relay->update_script([](auto& s) { s.stun.reflect = std::array<std::uint8_t, 4>{127, 0, 0, 2}; });
  const auto other = rig.answer(rig.browser.offer(), {}, {url});
  EXPECT_NE(other.sdp.find("127.0.0.2"), std::string::npos) << other.sdp;
  relay->stop();
  std::scoped_lock lock(rig.slot->mu);
  rig.slot->link.reset();
}

// The default route's address as measured in a namespace this test made.
struct MeasuredRoute {
  // Set when the namespace could not be prepared, with the reason. It must be checked first: an
  // empty address without it is a real result, meaning that no usable route was found.
  std::optional<std::string> skip;
  std::optional<std::uint32_t> address;
};
MeasuredRoute measure_in_netns(bool link_local_default) {
  kestrune::testing::ThreadNetns netns;
  if (!netns.entered()) return {"no network namespace: " + netns.error(), std::nullopt};
  if (!kestrune::testing::netns_run_ip({"link", "set", "lo", "up"})) return {"ip link set lo up failed", std::nullopt};
  // The order matters and the first failure stops the chain: the interface must exist before it
  // gets an address, and be up before a route can go through it.
  if (link_local_default &&
      !(kestrune::testing::netns_run_ip({"link", "add", "dummy0", "type", "dummy"}) &&
        kestrune::testing::netns_run_ip({"addr", "add", "169.254.1.1/16", "dev", "dummy0"}) &&
        kestrune::testing::netns_run_ip({"link", "set", "dummy0", "up"}) &&
        kestrune::testing::netns_run_ip({"route", "add", "default", "dev", "dummy0"})))
    return {"the dummy interface could not be set up", std::nullopt};
  // The address is read while netns is still alive, because a return value is built before the
  // locals are destroyed.
  return {std::nullopt, primary_ipv4()};
}

TEST(WebrtcAnswer, TheHostCandidateInTestNamespaces) {
  core::log::CaptureSink logs;
  AnswerRig rig;
  const MeasuredRoute only_lo = measure_in_netns(false);
  if (only_lo.skip) GTEST_SKIP() << *only_lo.skip;
  EXPECT_FALSE(only_lo.address);
  AnswerDeps deps;
  // Hands the measured value to the answer task, which runs on the runtime's threads and not in
  // the namespace.
  deps.primary_ipv4 = [v = only_lo.address] { return v; };
  const auto a = rig.answer(rig.browser.offer(), deps);
  ASSERT_TRUE(a.error.empty()) << a.error;
  EXPECT_NE(a.sdp.find(" 127.0.0.1 "), std::string::npos) << a.sdp;

  const MeasuredRoute dummy = measure_in_netns(true);
  if (dummy.skip) GTEST_SKIP() << *dummy.skip;
  EXPECT_EQ(dummy.address, std::optional<std::uint32_t>(0xA9FE0101u));
  deps.primary_ipv4 = [v = dummy.address] { return v; };
  const auto refused = rig.answer(rig.browser.offer(), deps);
  EXPECT_TRUE(refused.sdp.empty());
  // The refusal names the address, so the log record tells an operator which one could not be
  // used.
  EXPECT_NE(refused.error.find("169.254.1.1"), std::string::npos) << refused.error;
  EXPECT_TRUE(logs.contains(Level::Info, kHostLogTarget, kNoDirectPathLog, {{"error", refused.error}}));
  std::scoped_lock lock(rig.slot->mu);
  rig.slot->link.reset();
}

// The host candidate's port in an answer.
std::uint16_t host_port_of(const std::string& sdp) {
  const std::string mark = " 127.0.0.1 ";
  const auto at = sdp.find(mark);
  // 0 stands for no host candidate; the caller checks for it before sending anything.
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(sdp.substr(at + mark.size())));
}

TEST(WebrtcDrive, AConnectedBrowserGoesLiveAndGetsTheMedia) {
  core::log::CaptureSink logs;
  AnswerRig rig;
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The loop below also sends handshake data and media, so a receive with nothing to read must
  // return at once.
  socket.non_blocking(true);
  // The browser learns its real socket address before it writes the offer.
  rig.browser.address = rtc::endpoint(127, 0, 0, 1, socket.local_endpoint().port());
  const auto a = rig.answer(rig.browser.offer());
  ASSERT_TRUE(a.error.empty()) << a.error;
  rig.browser.read_answer(a.sdp);
  const asio::ip::udp::endpoint host(asio::ip::address_v4::loopback(), host_port_of(a.sdp));
  ASSERT_NE(host.port(), 0) << a.sdp;
  std::shared_ptr<std::atomic<bool>> live;
  {
    std::scoped_lock lock(rig.slot->mu);
    live = rig.slot->link->live;
  }
  socket.send_to(asio::buffer(rig.browser.request()), host);
  // A passive host waits for the handshake, so the browser has to start it as the DTLS client.
  if (a.sdp.find("a=setup:passive") != std::string::npos) {
    ASSERT_TRUE(rig.browser.dtls->start(rtc::DtlsRole::client));
  }

  std::size_t media = 0;
  std::uint16_t seq = 100;
  std::vector<std::uint8_t> buf(2048);
  const auto until = std::chrono::steady_clock::now() + 15s;
  // One round sends what the handshake has queued, offers a video packet once the link is live,
  // and reads one datagram. The first media packet ends the loop; otherwise the 15 seconds do.
  while (media == 0 && std::chrono::steady_clock::now() < until) {
    auto& box = rig.browser.dtls->outbox();
    while (!box.empty()) {
      socket.send_to(asio::buffer(box.front()), host);
      box.pop_front();
    }
    // A new packet with the next sequence number goes in on each live round, so a single loss does
    // not decide the test, and the result can be ignored.
    if (live->load()) (void)offer_browser_media(*rig.slot, MediaItem::Kind::Video, rtp(96, seq++));
    boost::system::error_code ec;
    const std::size_t n = socket.receive(asio::buffer(buf), 0, ec);
    if (ec) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    const std::span<const std::uint8_t> got(buf.data(), n);
    if (n == 0 || rtc::stun::looks_like_stun(got)) continue;
    // STUN, DTLS and media share one port and are told apart by the first byte: 20 to 63 is DTLS,
    // 128 and up is RTP or RTCP. An RTCP type such as 200 leaves 72 after the mask and so fails
    // the check for less than 64.
    if (got[0] >= 20 && got[0] <= 63) {
      (void)rig.browser.dtls->receive(got);
    } else if (got[0] >= 128 && n >= 12 && (got[1] & 0x7F) < 64) {
      ++media;  // SRTP, not SRTCP
    }
  }
  EXPECT_TRUE(live->load());
  EXPECT_GT(media, 0u) << "no media reached the browser";
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kPathChangedLog, {{"live", true}}));
  EXPECT_TRUE(logs.contains(Level::Info, kLogTarget, kMediaLinesLog));
  // The path's start asked the session for a key frame.
  bool asked = false;
  while (auto b = rig.loopback.try_receive()) asked |= std::string(b->begin(), b->end()) == kKeyframePayload;
  EXPECT_TRUE(asked);
  std::scoped_lock lock(rig.slot->mu);
  rig.slot->link.reset();
}

TEST(WebrtcDrive, TheBrowserHasFifteenSecondsExactly) {
  core::log::CaptureSink logs;
  core::runtime::ManualClock clock;  // outlives the runtime and its tasks
  AnswerRig rig;
  AnswerDeps deps;
  deps.clock = &clock;
  const auto a = rig.answer(rig.browser.offer(), deps);
  ASSERT_TRUE(a.error.empty()) << a.error;
  // The drive is waiting on a timer beyond `t`.
  const auto waiting_past = [&](platform::MonoTime t) {
    // A timer beyond t shows that the drive has dealt with what was due and sleeps again.
    // Advancing the clock before that would race with the runtime's threads.
    return AnswerRig::eventually([&] {
      auto next = clock.next_deadline();
      return next && *next > t;
    });
  };
  // One nanosecond is taken off so that a timer due exactly now counts as well.
  ASSERT_TRUE(waiting_past(clock.now() - 1ns));
  clock.advance(kConnectLimit);
  // Waits until the drive has woken at the limit and set its next timer; without this the check
  // for the missing record could pass merely because the drive had not run yet.
  ASSERT_TRUE(waiting_past(clock.now()));
  EXPECT_FALSE(logs.contains(Level::Info, kLogTarget, kDidNotConnectLog));
  // Exactly at kConnectLimit the browser still had its chance; one millisecond later the drive
  // gives up.
  clock.advance(1ms);
  EXPECT_TRUE(AnswerRig::eventually([&] { return logs.contains(Level::Info, kLogTarget, kDidNotConnectLog); }));
  std::scoped_lock lock(rig.slot->mu);
  // The link itself is still in the slot after the peer gave up; the closed media channel is what
  // tells a forwarder that nobody reads any more.
  EXPECT_TRUE(AnswerRig::eventually([&] { return rig.slot->link->media.is_closed(); }));
  rig.slot->link.reset();
}

}  // namespace
}  // namespace kestrune::app::host::webrtc
