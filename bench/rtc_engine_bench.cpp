// The WebRTC engine's media writer: 1188-byte H.264 payloads through a
// connected engine (the tests' peer over memory) to its Transmit output,
// header, SRTP protection and history included, beside libsrtp2's
// srtp_protect alone on packets of the same size under the same profile.
// Beside them: serving one NACK of 64 packets from the history.
//
// Data channels: 1 KiB messages on a reliable ordered channel from the tests'
// peer (its own SCTP association) to the engine, beside the same bytes as
// DTLS application records between two OpenSSL DTLS contexts handshaken to
// each other in the same run; and the round trip of a 100-byte message
// beside a DTLS-only one. The channel's time is also split: the engine's own
// calls against the tests' peer (a second SCTP stack, the browser's part).

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/reporters.hpp"
#include "kestrune-rtc/engine.hpp"
#include "kestrune-rtc/sctp.hpp"
#include "kestrune-rtc/tests/rtc_test_peer.hpp"

namespace {

using namespace kestrune;
using namespace kestrune::rtc;
using namespace std::chrono_literals;

// Both the engine and the srtp_protect case carry this many payload bytes per packet, so their
// times compare packet for packet.
constexpr std::size_t kPayload = 1188;
// These names register the cases in main and are also the keys under which main looks up their
// medians, so the two uses must stay equal.
constexpr const char* kOurs = "EngineWriteMedia";
constexpr const char* kRaw = "RawSrtpProtect";
constexpr const char* kNack = "EngineServeNack64";
constexpr const char* kChannel = "ChannelMessages1KiBx64";
constexpr const char* kRecords = "DtlsRecords1KiBx64";
constexpr const char* kChannelRtt = "ChannelRoundTrip100B";
constexpr const char* kRecordRtt = "DtlsRoundTrip100B";
// One iteration of the two batch cases moves 64 * 1024 = 65536 bytes; the MB/s figures in main are
// worked out from this product.
constexpr std::size_t kBatch = 64, kMessage = 1024;

// The engine and the peer run on a hand-moved clock, now, which the cases advance themselves. The
// constructor returns at the first step that fails and leaves ok false, so a case must test ok
// before it touches the other fields.
struct BenchEngine {
  platform::MonoTime now = platform::MonoTime{} + 1000s;
  std::unique_ptr<Engine> engine;
  testing::TestPeer peer;
  testing::Drive drive;
  MediaId video{};
  std::uint8_t pt = 0;
  int profile = 0;
  // Keyed with the peer's own outgoing keys, so RTCP sealed here reaches the engine as the peer's.
  // The NACK case needs it.
  std::unique_ptr<SrtpSession> peer_out;
  std::uint32_t ssrc = 0;
  bool ok = false;

  // The order matters: the engine has its local candidate before it answers, the peer has read the
  // answer before its request goes in, and the DTLS client starts after that. The SRTP keys can be
  // exported once the handshake is complete.
  BenchEngine() {
    engine = std::move(Engine::create(Config{}, now)).value();
    if (!engine->add_local_candidate({Candidate::Type::host, testing::kTestHostAddress, std::nullopt, "udp"})) return;
    auto offer = Engine::parse_offer(peer.offer());
    if (!offer) return;
    auto answer = engine->accept_offer(**offer);
    if (!answer) return;
    peer.read_answer(*answer);
    (void)engine->handle_input(peer.address, testing::kTestHostAddress, peer.request(), now);
    testing::pump(*engine, peer, drive, now);
    if (!peer.dtls->start(DtlsRole::client)) return;
    // Twenty rounds bound the handshake, so one that stalls ends in a skipped case instead of a
    // hang.
    for (int i = 0; i < 20 && !drive.connected(); ++i) testing::pump(*engine, peer, drive, now);
    if (!drive.connected()) return;
    auto keys = peer.dtls->export_keys();
    if (!keys) return;
    profile = keys->profile;
    peer_out = std::move(SrtpSession::create(keys->profile, keys->local, true)).value();
    // Looks at the first payload type of each media section and keeps the first that is H264. A pt
    // of zero means nothing has been found yet, which is why ok is decided by pt at the end.
    for (auto& mid : engine->mids()) {
      auto pts = engine->media(mid);
      if (!pts) continue;
      for (auto& c : engine->codecs())
        if (c.pt == (*pts)[0] && c.codec == "H264" && !pt) video = mid, pt = c.pt;
    }
    ssrc = engine->track_stats(video)->ssrc;
    // Drops what the handshake sent, so the cases begin with an empty list.
    drive.sent.clear();
    ok = pt != 0;
  }

  // Returns the packets that reached the Transmit output.
  std::size_t drain() {
    // Polls until the engine answers with a Timeout, which means it has nothing more to hand out
    // for now. Outputs of other kinds are discarded; Transmit packets are counted, and the cases
    // check their work by that count or by write_media's result.
    std::size_t n = 0;
    for (;;) {
      Output o = engine->poll_output();
      if (std::holds_alternative<Timeout>(o)) return n;
      if (auto* t = std::get_if<Transmit>(&o)) {
        benchmark::DoNotOptimize(t->bytes.data());
        ++n;
      }
    }
  }
};

// The first byte is an H.264 NAL header for a non-IDR slice (0x41 & 0x1f = 1). The rest is a fixed
// pattern cut to a byte, for example i = 9 gives 279, stored as 23, so runs see the same data.
std::vector<std::uint8_t> bench_payload() {
  std::vector<std::uint8_t> p(kPayload);
  p[0] = 0x41;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31);
  return p;
}

// One iteration is one payload written and its output drained, both inside the timed part, so
// sealing is counted whether it happens in write_media or while polling.
void engine_write_media(benchmark::State& state) {
  BenchEngine b;
  if (!b.ok) {
    state.SkipWithError("the engine did not connect to the test peer");
    return;
  }
  auto payload = bench_payload();
  MediaPacket p;
  p.pt = b.pt;
  p.payload = payload;
  // Asks for the playout-delay header extension, which the raw case allows for in its packet size.
  p.playout_delay = PlayoutDelay{0, 0};
  std::uint64_t seq = 1;
  std::size_t sent = 0;
  for (auto _ : state) {
    p.seq = seq++;
    // Integer division comes first, so eight packets in a row share a timestamp. seq has already
    // been raised here: the packets with p.seq 7 to 14 see seq 8 to 15 and get 1500.
    p.timestamp = static_cast<std::uint32_t>(seq / 8 * 1500);
    p.marker = seq % 8 == 0;
    // Moves the shared clock 50 us on and stamps the packet with the new time; no real waiting
    // takes place.
    p.now = b.now += 50us;
    sent += b.engine->write_media(b.video, p);
    b.drain();
  }
  // Checked once after the loop, so the check adds nothing to the time per packet beyond the
  // running sum.
  if (sent != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a payload did not go out as one packet");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Connects a full BenchEngine just to learn the negotiated profile and payload type; the engine
// takes no part in the timed loop.
void raw_srtp_protect(benchmark::State& state) {
  BenchEngine b;  // the same profile the engine negotiated
  (void)srtp_init();  // the engine has usually done so already
  if (!b.ok) {
    state.SkipWithError("no profile to measure with");
    return;
  }
  // Zeroing matters beyond the fields set below: srtp_create follows the policy's next pointer,
  // which must be null to end the list after this one entry.
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  // Profile 7 takes AES-128-GCM with a 16-byte tag; any other value falls to AES-CM with an 80-bit
  // HMAC-SHA1 tag. RTP and RTCP get the same suite.
  if (b.profile == 7) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  std::vector<unsigned char> key(28, 7);
  policy.key = key.data();
  // Lets the session accept whatever SSRC the packet carries; here the SSRC bytes stay zero.
  policy.ssrc.type = ssrc_any_outbound;
  policy.window_size = 1024;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) {
    state.SkipWithError("srtp_create failed");
    return;
  }
  // The engine's own header size: 12 bytes and its mid and playout-delay extensions.
  std::vector<std::uint8_t> packet(12 + 12 + kPayload);
  auto payload = bench_payload();
  // 0x90 is RTP version 2 with the extension bit set, and the second byte is the payload type with
  // the marker clear. The payload starts at byte 24, after the room kept for header and
  // extensions.
  packet[0] = 0x90, packet[1] = b.pt;
  std::memcpy(packet.data() + 24, payload.data(), payload.size());
  // srtp_protect works in place and appends its tag, so the buffer needs the trailer's room past
  // the packet's end.
  std::vector<std::uint8_t> buf(packet.size() + SRTP_MAX_TRAILER_LEN);
  std::uint16_t seq = 1;
  for (auto _ : state) {
    // The call before left ciphertext in buf, so the plain packet is copied in again. This copy is
    // part of the measured time.
    std::memcpy(buf.data(), packet.data(), packet.size());
    // The sequence number is big-endian in bytes 2 and 3. It has to change from packet to packet,
    // because libsrtp refuses to protect the same index twice; the 16-bit wrap is followed by its
    // rollover counter.
    buf[2] = static_cast<std::uint8_t>(seq >> 8), buf[3] = static_cast<std::uint8_t>(seq);
    ++seq;
    // len goes in as the plain size, 12 + 12 + 1188 = 1212, and comes back grown by the trailer,
    // so it is set again for each call.
    int len = static_cast<int>(packet.size());
    if (srtp_protect(session, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("srtp_protect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(session);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Sending the fresh packets and building the sealed NACK happen with the timer paused. The timed
// part is the engine taking in the NACK and drain() collecting the resent packets.
void engine_serve_nack64(benchmark::State& state) {
  BenchEngine b;
  if (!b.ok) {
    state.SkipWithError("the engine did not connect to the test peer");
    return;
  }
  auto payload = bench_payload();
  MediaPacket p;
  p.pt = b.pt;
  p.payload = payload;
  std::uint64_t seq = 1;
  std::size_t resent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // 64 fresh packets, so that none has used up its two resends.
    std::uint16_t first = 0;
    for (int i = 0; i < 64; ++i) {
      p.seq = seq++;
      p.now = b.now += 100us;
      b.engine->write_media(b.video, p);
      // Polls by hand instead of calling drain(), since the bytes of the first packet are needed
      // to learn its sequence number. Emptying the output here also keeps these packets out of the
      // resent count.
      for (;;) {
        Output o = b.engine->poll_output();
        if (std::holds_alternative<Timeout>(o)) break;
        if (auto* t = std::get_if<Transmit>(&o); t && i == 0) {
          // The sealed header keeps its sequence number in the clear.
          first = static_cast<std::uint16_t>(t->bytes[2] << 8 | t->bytes[3]);
        }
      }
    }
    // An RTCP transport feedback packet (205) of format 1, a generic NACK. The length field counts
    // 32-bit words less one: 1 header word, 2 SSRC words and 64 entries make 67, so 66 is written.
    std::vector<std::uint8_t> nack = {0x81, 205, 0, 2 + 64};
    auto put32 = [&](std::uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) nack.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // The sender's SSRC comes first, then the SSRC of the stream whose packets are asked for.
    put32(1);
    put32(b.ssrc);
    // Each word holds a lost sequence number in its upper half and an empty bitmask in its lower
    // half, so it names one packet. The inner cast wraps at 16 bits: first = 65530 with i = 10
    // gives 4.
    for (int i = 0; i < 64; ++i) put32(static_cast<std::uint32_t>(static_cast<std::uint16_t>(first + i)) << 16);
    auto sealed = std::move(b.peer_out->protect_rtcp(nack)).value();
    state.ResumeTiming();
    (void)b.engine->handle_input(b.peer.address, testing::kTestHostAddress, sealed, b.now);
    resent += b.drain();
  }
  if (resent != 64 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("a NACK did not bring back its 64 packets");
}

// An engine and the peer with a data channel open between them.
struct BenchChannel {
  platform::MonoTime now = platform::MonoTime{} + 1000s;
  std::unique_ptr<Engine> engine;
  testing::TestPeer peer;
  testing::Drive drive;
  std::uint16_t id = 0;
  bool ok = false;

  BenchChannel() {
    peer.data = true;
    drive.keep_sent = false;
    engine = std::move(Engine::create(Config{}, now)).value();
    if (!engine->add_local_candidate({Candidate::Type::host, testing::kTestHostAddress, std::nullopt, "udp"})) return;
    auto offer = Engine::parse_offer(peer.offer());
    if (!offer) return;
    auto answer = engine->accept_offer(**offer);
    if (!answer) return;
    peer.read_answer(*answer);
    (void)engine->handle_input(peer.address, testing::kTestHostAddress, peer.request(), now);
    testing::pump(*engine, peer, drive, now);
    if (!peer.dtls->start(DtlsRole::client)) return;
    // The peer's sctp pointer can still be null in the early rounds, so it is tested before up().
    // With 1 ms added per turn the wait covers 200 ms of the hand-moved clock.
    for (int i = 0; i < 200 && !(peer.sctp && peer.sctp->up()); ++i) turn();
    if (!peer.sctp || !peer.sctp->up()) return;
    dcep::Open how;
    how.label = "bench";
    auto opened = peer.sctp->open(how);
    if (!opened) return;
    id = *opened;
    // open() returns the id on the peer's side, but the engine knows of the channel after the
    // peer's message has been carried over, so the setup waits for its ChannelOpen event.
    for (int i = 0; i < 200 && !opened_at_engine(); ++i) turn();
    ok = opened_at_engine() && !drive.error;
  }
  // Reads the collected events without removing them. It is of use during setup, because
  // delivered() later clears the list.
  bool opened_at_engine() const {
    for (auto& e : drive.events)
      if (std::holds_alternative<ChannelOpen>(e)) return true;
    return false;
  }
  // Carries packets both ways, then moves the clock and lets the engine act on timers that have
  // come due.
  void turn() {
    testing::pump(*engine, peer, drive, now);
    now += 1ms;
    (void)engine->handle_timeout(now);
  }
  // Bytes the engine delivered since the last call.
  std::size_t delivered() {
    std::size_t n = 0;
    for (auto& e : drive.events)
      if (auto* d = std::get_if<ChannelData>(&e)) n += d->bytes.size();
    // Cleared so that the next call does not count the same bytes again and the lists do not grow
    // over a long run.
    drive.events.clear();
    drive.sent.clear();
    return n;
  }
};

// The engine's own calls' share of the data channel case, over all its runs:
// the rest is the tests' peer (its SCTP stack and DTLS) and the bench's loop.
std::chrono::nanoseconds channel_engine_time{}, channel_total_time{};

// An iteration pushes 64 messages from the peer and runs until all their bytes have come out of
// the engine. send() may refuse a message while the peer's buffer is full, so queuing resumes
// after each pump.
void channel_messages(benchmark::State& state) {
  BenchChannel b;
  if (!b.ok) {
    state.SkipWithError("no data channel between the peer and the engine");
    return;
  }
  std::vector<std::uint8_t> message(kMessage, 0x42);
  std::chrono::nanoseconds engine_time{};
  // Set after the setup, so the handshake stays out of the engine's share.
  b.drive.engine_time = &engine_time;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::size_t queued = 0, got = 0;
    for (int guard = 0; got < kBatch * kMessage && guard < 100000; ++guard) {
      while (queued < kBatch && b.peer.sctp->send(b.id, true, message)) ++queued;
      testing::pump(*b.engine, b.peer, b.drive, b.now);
      got += b.delivered();
      // Every eighth unfinished round also moves the clock, so a transfer waiting on an engine
      // timer can go on. Bytes that arrive during this turn are picked up by the next delivered().
      if (got < kBatch * kMessage && guard % 8 == 7) b.turn();
    }
    if (got != kBatch * kMessage) state.SkipWithError("the messages did not all arrive");
  }
  // Both totals take in the same loops and add up over repeated calls, which keeps the share in
  // main consistent.
  channel_total_time += std::chrono::steady_clock::now() - started;
  channel_engine_time += engine_time;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kMessage));
}

// The engine's reply is sent after the peer's message has arrived, so the two legs run one after
// the other. Unlike the batch case, these loops do not call turn().
void channel_round_trip(benchmark::State& state) {
  BenchChannel b;
  if (!b.ok) {
    state.SkipWithError("no data channel between the peer and the engine");
    return;
  }
  std::vector<std::uint8_t> message(100, 0x42);
  for (auto _ : state) {
    (void)b.peer.sctp->send(b.id, false, message);
    std::size_t got = 0;
    for (int guard = 0; !got && guard < 1000; ++guard) {
      testing::pump(*b.engine, b.peer, b.drive, b.now);
      got = b.delivered();
    }
    (void)b.engine->send(b.id, false, message);
    bool back = false;
    for (int guard = 0; !back && guard < 1000; ++guard) {
      testing::pump(*b.engine, b.peer, b.drive, b.now);
      back = !b.peer.channel_events.empty();
    }
    // Without this the next iteration would take the old event for its own reply.
    b.peer.channel_events.clear();
    if (!got || !back) state.SkipWithError("the message did not come back");
  }
}

// Two DTLS contexts handshaken to each other over memory.
struct DtlsPair {
  std::unique_ptr<Dtls> a = std::move(Dtls::create()).value(), b = std::move(Dtls::create()).value();
  bool ok = false;
  // The fingerprints are exchanged before either side starts, so both can check the other's
  // certificate during the handshake. The server starts first and is ready for the client's
  // opening flight.
  DtlsPair() {
    a->set_remote_fingerprint(b->fingerprint());
    b->set_remote_fingerprint(a->fingerprint());
    if (!b->start(DtlsRole::server) || !a->start(DtlsRole::client)) return;
    for (int i = 0; i < 20 && !(a->done() && b->done()); ++i) move();
    ok = a->done() && b->done();
  }
  void move() {
    // a's datagrams go to b first, then b's to a, so an answer b produces on receipt travels back
    // within the same call.
    for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
      auto box = std::move(from->outbox());
      // A moved-from container has no promised content, so it is emptied explicitly before new
      // datagrams are added.
      from->outbox().clear();
      for (auto& d : box) (void)to->receive(d);
    }
  }
};

// All 64 records are written before a single move() carries them across, and the bytes b decrypted
// are summed to prove none was lost.
void dtls_records(benchmark::State& state) {
  DtlsPair p;
  if (!p.ok) {
    state.SkipWithError("the two DTLS contexts did not connect");
    return;
  }
  std::vector<std::uint8_t> message(kMessage, 0x42);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) (void)p.a->write(message);
    p.move();
    std::size_t got = 0;
    for (auto& r : p.b->application_in()) got += r.size();
    p.b->application_in().clear();
    if (got != kBatch * kMessage) state.SkipWithError("a record was lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kMessage));
}

// Two moves make one round trip: the first brings a's record to b, the second brings b's back.
// Exactly one record must be waiting at a.
void dtls_round_trip(benchmark::State& state) {
  DtlsPair p;
  if (!p.ok) {
    state.SkipWithError("the two DTLS contexts did not connect");
    return;
  }
  std::vector<std::uint8_t> message(100, 0x42);
  for (auto _ : state) {
    (void)p.a->write(message);
    p.move();
    p.b->application_in().clear();
    (void)p.b->write(message);
    p.move();
    if (p.a->application_in().size() != 1) state.SkipWithError("the record did not come back");
    p.a->application_in().clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto medians = kestrune::bench::run_alternating(
      argc, argv,
      {{kOurs, engine_write_media}, {kRaw, raw_srtp_protect}, {kNack, engine_serve_nack64}, {kChannel, channel_messages},
       {kRecords, dtls_records}, {kChannelRtt, channel_round_trip}, {kRecordRtt, dtls_round_trip}});
  auto show = [&](const char* name, const char* what) {
    // A case that was not run has no median, and its line is left out.
    auto it = medians.find(name);
    if (it != medians.end()) std::printf("  %-44s %8.0f ns (%.0f per second)\n", what, it->second, 1e9 / it->second);
  };
  std::printf("\n%zu-byte H.264 payloads:\n", kPayload);
  show(kOurs, "engine writer to Transmit (SRTP, history)");
  show(kRaw, "srtp_protect alone");
  show(kNack, "serving one NACK of 64 packets");
  // The medians are in nanoseconds, and bytes per nanosecond times 1000 is MB/s: 65536 bytes in
  // 1,000,000 ns give 65.5 MB/s.
  auto mbps = [&](const char* name, const char* what) {
    auto it = medians.find(name);
    if (it != medians.end())
      std::printf("  %-44s %8.1f MB/s\n", what, static_cast<double>(kBatch * kMessage) / it->second * 1e3);
  };
  std::printf("\n%zu messages of %zu bytes, reliable and ordered:\n", kBatch, kMessage);
  mbps(kChannel, "data channel, peer to engine");
  mbps(kRecords, "DTLS application records alone");
  if (auto it = medians.find(kChannel); it != medians.end() && channel_total_time.count() > 0) {
    // The share scales the median time down to the engine's part. With a median of 1,000,000 ns
    // and a share of 0.25, the engine's own rate is 65536 / 250,000 * 1000 = 262.1 MB/s.
    double share = static_cast<double>(channel_engine_time.count()) / static_cast<double>(channel_total_time.count());
    std::printf("  %-44s %8.0f %%\n", "of which in the engine's own calls", 100.0 * share);
    std::printf("  %-44s %8.1f MB/s\n", "the engine's own calls alone",
                static_cast<double>(kBatch * kMessage) / (it->second * share) * 1e3);
  }
  std::printf("\nround trip of a 100-byte message:\n");
  show(kChannelRtt, "data channel, peer to engine and back");
  show(kRecordRtt, "DTLS records alone, there and back");
  // At least 70 % of srtp_protect's packets per second; data channels at least half the records' rate.
  kestrune::bench::print_ratios({{"engine media writer vs srtp_protect alone", kRaw, kOurs, 0.7},
                                 {"data channel vs DTLS records alone", kRecords, kChannel, 0.5}},
                                medians);
  return 0;
}
