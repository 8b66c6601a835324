// The media writer and the RTCP it answers, against the tests' own peer over
// memory: continuous numbering, FU-A splits, drops, retransmission from the
// history, key-frame requests, report statistics and our sender reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>

#include "kestrune-rtc/engine.hpp"
#include "kestrune-rtc/media.hpp"
#include "rtc_test_rig.hpp"

namespace kestrune::rtc {
namespace {

using namespace std::chrono_literals;
using testing::EngineRig;

// ---- numbering, without an engine: fixed first values make the wrap visible ----

TEST(RtcMediaContinuity, RunsAndBreaks) {
  // One packet from the source. Its number is wider than the 16 bits on the wire, so the source's
  // own wrap is a plain step from 65535 to 65536; at_ms is when it is written.
  struct In {
    std::uint64_t seq;
    std::uint32_t ts;
    int at_ms;
  };
  // What map should give back. When sent is false the packet is dropped, and the other two fields
  // are not compared.
  struct Out {
    bool sent;
    std::uint16_t seq;   // on the wire
    std::uint32_t ts;
  };
  // Both starts lie just below their wrap. S reaches 0 after two more packets, and T is 296 below
  // 2^32, so T + 3000 comes out as 2704.
  constexpr std::uint16_t S = 65534;
  constexpr std::uint32_t T = 4294967000u;
  struct Case {
    const char* name;
    // Timestamp ticks per second, used to turn elapsed time into an advance: 33 ms at 90000 is
    // 2970.
    std::uint32_t clock;
    std::vector<In> in;
    std::vector<Out> out;
  };
  // Within a run, number and timestamp keep their distance from the source: 10 then 14 gives S
  // then S + 4. A jump too far in either one starts a new run at the last number plus 1, with the
  // timestamp moved on by the time since the last packet, and by at least 1. The pairs bracket the
  // limits: forward by 3000 stays and by 5000 breaks; back by 100 stays and by 20000 breaks.
  const Case cases[] = {
      {"the wire's 65535 to 0 wrap",
       90000,
       {{100, 0, 0}, {101, 3000, 33}, {102, 6000, 66}},
       {{true, S, T}, {true, 65535, T + 3000}, {true, 0, T + 6000}}},
      {"the source's own 65535 to 65536 stays in the run",
       90000,
       {{65535, 5, 0}, {65536, 3005, 33}},
       {{true, S, T}, {true, 65535, T + 3000}}},
      {"a packet 3 older stays in its run",
       90000,
       {{10, 0, 0}, {14, 12000, 100}, {11, 3000, 110}},
       {{true, S, T}, {true, static_cast<std::uint16_t>(S + 4), T + 12000}, {true, static_cast<std::uint16_t>(S + 1), T + 3000}}},
      {"a repeat is dropped",
       90000,
       {{10, 0, 0}, {11, 3000, 33}, {11, 3000, 34}, {12, 6000, 66}},
       {{true, S, T}, {true, 65535, T + 3000}, {false, 0, 0}, {true, 0, T + 6000}}},
      {"back by 20000 starts a run at last + 1, the timestamp advanced by the elapsed time",
       90000,
       {{30000, 0, 0}, {30001, 3000, 33}, {10001, 777, 66}, {10002, 3777, 99}},
       {{true, S, T}, {true, 65535, T + 3000}, {true, 0, T + 3000 + 2970}, {true, 1, T + 3000 + 2970 + 3000}}},
      {"back by 100 is still the run",
       90000,
       {{1000, 0, 0}, {900, 0, 10}},
       {{true, S, T}, {true, static_cast<std::uint16_t>(S - 100), T}}},
      {"forward by 5000 starts a run",
       90000,
       {{10, 0, 0}, {5010, 99, 1000}},
       {{true, S, T}, {true, 65535, T + 90000}}},
      {"forward by 3000 is still the run",
       90000,
       {{10, 0, 0}, {3010, 90000, 1000}},
       {{true, S, T}, {true, static_cast<std::uint16_t>(S + 3000), T + 90000}}},
      {"a timestamp 20 s ahead of 33 ms starts a run",
       90000,
       {{10, 0, 0}, {11, 20 * 90000, 33}},
       {{true, S, T}, {true, 65535, T + 2970}}},
      {"a timestamp 9 s ahead after 1 s stays in the run",
       90000,
       {{10, 0, 0}, {11, 10 * 90000, 1000}},
       {{true, S, T}, {true, 65535, T + 10 * 90000}}},
      {"a fresh encoder's clock back at 0 near our numbers starts a run",
       90000,
       {{5000, 270000, 0}, {5040, 0, 33}},
       {{true, S, T}, {true, 65535, T + 2970}}},
      {"a timestamp a frame older in a reordered packet stays in the run",
       90000,
       {{10, 3000, 0}, {9, 0, 5}},
       {{true, S, T}, {true, static_cast<std::uint16_t>(S - 1), T - 3000}}},
      {"a new run at the same instant advances the timestamp by 1",
       90000,
       {{30000, 0, 0}, {10, 50, 0}},
       {{true, S, T}, {true, 65535, T + 1}}},
      {"Opus runs on 48000",
       48000,
       {{7, 960, 0}, {60000, 1234, 20}},
       {{true, S, T}, {true, 65535, T + 960}}},
  };
  for (auto& c : cases) {
    // A new mapper for each case, since the result depends on the packets it has already seen.
    media::Continuity k(c.clock, S, T);
    ASSERT_EQ(c.in.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      auto m = k.map(c.in[i].seq, c.in[i].ts, std::chrono::milliseconds(c.in[i].at_ms));
      ASSERT_EQ(m.has_value(), c.out[i].sent) << c.name << " #" << i;
      // A dropped packet has no number or timestamp to compare.
      if (!m) continue;
      // The cast keeps the sixteen bits that go into the RTP header, which is where the wrap to 0
      // shows.
      EXPECT_EQ(static_cast<std::uint16_t>(m->seq), c.out[i].seq) << c.name << " #" << i;
      EXPECT_EQ(m->ts, c.out[i].ts) << c.name << " #" << i;
    }
  }
}

TEST(RtcMediaContinuity, FragmentsUseNumbersOfTheirOwn) {
  media::Continuity k(90000, 100, 0);
  auto a = k.map(10, 0, 0ms);
  // map has already taken one number, so consume reserves only the extra ones: 100 from map, then
  // 101 and 102, which leaves 103 for the next packet.
  k.consume(2);  // three fragments
  auto b = k.map(11, 3000, 33ms);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->seq, a->seq + 3);
}

// ---- the H.264 payload rules ----

TEST(RtcMediaH264, Split) {
  // Splitting drops the one-byte NAL header and adds two FU-A bytes to each piece, so 1999 bytes
  // at up to 1198 per piece make two.
  std::vector<std::uint8_t> nal(2000);
  nal[0] = 0x65;  // NRI 3, IDR
  // Neighbouring bytes all differ in this pattern, so a lost, doubled or swapped byte at the seam
  // would break the comparison with the joined pieces.
  for (std::size_t i = 1; i < nal.size(); ++i) nal[i] = static_cast<std::uint8_t>(i * 7);
  auto parts = media::h264_split(nal, 1200);
  ASSERT_EQ(parts.size(), 2u);
  // The NAL header is put back from two places: F and NRI from the FU indicator, the type from the
  // FU header. Here 0x60 | 5 gives 0x65 again.
  std::vector<std::uint8_t> joined = {static_cast<std::uint8_t>((parts[0][0] & 0xE0) | (parts[0][1] & 0x1F))};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size(), 1200u);
    EXPECT_EQ(parts[i][0], 0x7C) << "FU indicator: the NAL's F and NRI, type 28";
    EXPECT_EQ(parts[i][1] & 0x1F, 5);
    EXPECT_EQ(bool(parts[i][1] & 0x80), i == 0) << "S on the first only";
    EXPECT_EQ(bool(parts[i][1] & 0x40), i + 1 == parts.size()) << "E on the last only";
    joined.insert(joined.end(), parts[i].begin() + 2, parts[i].end());
  }
  EXPECT_EQ(joined, nal);

  // An FU-A middle fragment split again keeps neither S nor E.
  std::vector<std::uint8_t> middle(1500, 9);
  // 0x5C is NRI 2 with type 28, and the FU header 0x01 is NAL type 1 with neither S nor E set.
  // Such a packet is already a fragment, so the split has to carry its flags over and not set its
  // own.
  middle[0] = 0x5C, middle[1] = 0x01;
  auto again = media::h264_split(middle, 1000);
  ASSERT_EQ(again.size(), 2u);
  for (auto& p : again) EXPECT_EQ(p[1], 0x01);
  // An FU-A end fragment keeps E on its last piece only.
  middle[1] = 0x41;
  again = media::h264_split(middle, 1000);
  EXPECT_EQ(again[0][1], 0x01);
  EXPECT_EQ(again[1][1], 0x41);
  // A STAP-A cannot be split.
  std::vector<std::uint8_t> stap(1500, 1);
  stap[0] = 24;
  // An empty result is how h264_split says that a payload is too large and cannot be divided.
  EXPECT_TRUE(media::h264_split(stap, 1000).empty());
  // What fits goes as it is.
  EXPECT_EQ(media::h264_split(stap, 1500).size(), 1u);

  // Types 1 to 24 and 28 pass: single NAL units, STAP-A and FU-A. The other aggregation and
  // fragment types, 0 and the values above 28 are dropped.
  for (int t = 0; t < 32; ++t)
    EXPECT_EQ(media::h264_type_dropped(static_cast<std::uint8_t>(t)), t == 0 || (t >= 25 && t <= 27) || t >= 29) << t;
}

// ---- through a connected engine ----

struct MediaRig : EngineRig {
  // The peer's two SRTP directions: peer_in opens what the engine sends, peer_out seals the RTCP
  // that goes to the engine.
  std::unique_ptr<SrtpSession> peer_in, peer_out;
  MediaId video{}, audio{};
  std::uint8_t video_pt = 0, audio_pt = 0;
  // An index into drive.sent. Clearing that list without resetting this would make fresh miss
  // later datagrams.
  std::size_t seen = 0;  // of drive.sent, already read

  // Connects first, because the SRTP keys exist only after the handshake, and then looks up which
  // mids and payload types carry video and audio.
  MediaRig() {
    connect();
    EXPECT_TRUE(drive.connected());
    auto keys = peer.dtls->export_keys();
    peer_in = std::move(SrtpSession::create(keys->profile, keys->remote, false)).value();
    peer_out = std::move(SrtpSession::create(keys->profile, keys->local, true)).value();
    // Each mid's first payload type is looked up in the codec list. The first H264 mid becomes
    // video and the first opus mid audio; a payload type of 0 means not found yet, which the tests
    // rule out before relying on it.
    for (auto& mid : engine->mids()) {
      auto pts = engine->media(mid);
      if (!pts) continue;
      for (auto& c : engine->codecs()) {
        if (c.pt != (*pts)[0]) continue;
        if (c.codec == "H264" && !video_pt) video = mid, video_pt = c.pt;
        if (c.codec == "opus" && !audio_pt) audio = mid, audio_pt = c.pt;
      }
    }
    // Skips the datagrams of the handshake, so the first call to fresh returns only what came
    // after it.
    seen = drive.sent.size();
  }

  // Hands one payload to the engine and returns how many packets it made of it: 1 as it is, 2 when
  // a 2000-byte NAL is split, 0 when dropped. A negative pt selects the type negotiated for the
  // mid.
  std::size_t write(const MediaId& mid, std::uint64_t seq, std::uint32_t ts, std::vector<std::uint8_t> payload,
                    bool marker = true, std::optional<PlayoutDelay> delay = PlayoutDelay{0, 0}, int pt = -1) {
    MediaPacket p;
    p.pt = pt >= 0 ? static_cast<std::uint8_t>(pt) : (mid == video ? video_pt : audio_pt);
    p.seq = seq, p.timestamp = ts, p.marker = marker, p.now = now, p.payload = payload, p.playout_delay = delay;
    return engine->write_media(mid, p);
  }

  // Datagrams the engine queued since the last call.
  std::vector<std::vector<std::uint8_t>> fresh() {
    // The engine's output reaches drive.sent only through a pump, so it has to run before the list
    // is read.
    pump();
    std::vector<std::vector<std::uint8_t>> out;
    for (; seen < drive.sent.size(); ++seen)
      if (drive.sent[seen].destination == peer.address) out.push_back(drive.sent[seen].bytes);
    return out;
  }

  // An opened RTP packet split into its fields, with each header extension element as its id and
  // bytes.
  struct Rtp {
    bool marker;
    std::uint8_t pt;
    std::uint16_t seq;
    std::uint32_t ts, ssrc;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> ext;
    std::vector<std::uint8_t> payload;
  };
  // Opens the engine's packets with the peer's inbound keys and reads their headers. It takes for
  // granted that there are no CSRC entries, so whatever follows the fixed part starts at byte 12.
  std::vector<Rtp> open_rtp(const std::vector<std::vector<std::uint8_t>>& sealed) {
    std::vector<Rtp> out;
    for (auto& s : sealed) {
      // RTP and RTCP share one port. A second byte from 192 to 223 means RTCP, which the RTP keys
      // would not open.
      if (s[1] >= 192 && s[1] <= 223) continue;  // RTCP
      auto plain = peer_in->unprotect_rtp(s);
      EXPECT_TRUE(plain) << (plain ? "" : plain.error());
      if (!plain) continue;
      auto& p = *plain;
      Rtp r{bool(p[1] & 0x80), static_cast<std::uint8_t>(p[1] & 0x7F), static_cast<std::uint16_t>(p[2] << 8 | p[3]),
            static_cast<std::uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]),
            static_cast<std::uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]), {}, {}};
      EXPECT_EQ(p[0] >> 6, 2);
      std::size_t at = 12;
      // The X bit announces a header extension. 0xBEDE marks the form with one-byte element
      // headers.
      if (p[0] & 0x10) {
        EXPECT_EQ(p[12], 0xBE);
        EXPECT_EQ(p[13], 0xDE);
        std::size_t words = p[14] << 8 | p[15];
        // The length counts 32-bit words after the extension's own four bytes, so the elements
        // start at 16 and one word ends at 20.
        std::size_t end = 16 + words * 4;
        for (std::size_t i = 16; i < end;) {
          // A zero byte is padding between elements and has no length of its own.
          if (p[i] == 0) {
            ++i;
            continue;
          }
          // The upper four bits are the id and the lower four the length minus one: 0x52 is
          // element 5 with three bytes.
          int id = p[i] >> 4, len = (p[i] & 0xF) + 1;
          r.ext.push_back({id, std::vector<std::uint8_t>(p.begin() + i + 1, p.begin() + i + 1 + len)});
          i += 1 + len;
        }
        at = end;
      }
      r.payload.assign(p.begin() + at, p.end());
      out.push_back(std::move(r));
    }
    return out;
  }

  // Seals a plain RTCP packet as the peer and feeds it straight to the engine. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  void rtcp(std::vector<std::uint8_t> plain) {
    auto sealed = peer_out->protect_rtcp(plain);
    ASSERT_TRUE(sealed);
    auto r = engine->handle_input(peer.address, testing::kTestHostAddress, *sealed, now);
    ASSERT_TRUE(r) << r.error();
  }

  // Collects the requests raised since the rig was made, not just the new ones, because
  // drive.events is not cleared. Callers therefore compare running totals.
  std::vector<KeyframeRequest> keyframe_requests() {
    pump();
    std::vector<KeyframeRequest> out;
    for (auto& e : drive.events)
      if (auto* k = std::get_if<KeyframeRequest>(&e)) out.push_back(*k);
    return out;
  }
};

// Makes a payload of the given size, which must be at least 1, with the chosen first byte and then
// the low byte of each index. The Opus tests use it too, as the engine passes that payload through
// unread.
std::vector<std::uint8_t> media_nal(std::uint8_t header, std::size_t size) {
  std::vector<std::uint8_t> p(size);
  p[0] = header;
  for (std::size_t i = 1; i < size; ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

// Appends the value in network byte order, highest byte first, with shifts of 24, 16, 8 and 0.
void media_put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<std::uint8_t>(v >> s));
}

// A generic NACK: type 205, format 1, 16 bytes. Bit i of blp asks for pid + i + 1, so pid 10 with
// blp 0b11 asks for 10, 11 and 12.
std::vector<std::uint8_t> media_nack(std::uint32_t media_ssrc, std::uint16_t pid, std::uint16_t blp = 0) {
  std::vector<std::uint8_t> o = {0x81, 205, 0, 3};
  media_put32(o, 0x01020304);
  media_put32(o, media_ssrc);
  media_put32(o, std::uint32_t{pid} << 16 | blp);
  return o;
}

// A picture loss indication: type 206, format 1, and 12 bytes long, as it has nothing beyond the
// two SSRCs.
std::vector<std::uint8_t> media_pli(std::uint32_t media_ssrc) {
  std::vector<std::uint8_t> o = {0x81, 206, 0, 2};
  media_put32(o, 0x01020304);
  media_put32(o, media_ssrc);
  return o;
}

// A full intra request names its target in the entry and not in the common media SSRC field, which
// stays 0. The request number is the top byte of the last word.
std::vector<std::uint8_t> media_fir(std::uint32_t ssrc, std::uint8_t seq) {
  std::vector<std::uint8_t> o = {0x84, 206, 0, 4};
  media_put32(o, 0x01020304);
  media_put32(o, 0);
  media_put32(o, ssrc);
  media_put32(o, std::uint32_t{seq} << 24);
  return o;
}

// A receiver report with one block, 32 bytes. The loss fraction is in 1/256 steps, so 64 is a
// quarter. The cumulative loss is a signed 24-bit value sharing its word: -3 is masked to 0xFFFFFD
// so that it does not overwrite the fraction.
std::vector<std::uint8_t> media_rr(std::uint32_t ssrc, std::uint8_t fraction, std::int32_t lost, std::uint32_t jitter,
                                   std::uint32_t lsr, std::uint32_t dlsr) {
  std::vector<std::uint8_t> o = {0x81, 201, 0, 7};
  media_put32(o, 0x01020304);
  media_put32(o, ssrc);
  media_put32(o, std::uint32_t{fraction} << 24 | (static_cast<std::uint32_t>(lost) & 0xFFFFFF));
  media_put32(o, 1234);
  media_put32(o, jitter);
  media_put32(o, lsr);
  media_put32(o, dlsr);
  return o;
}

TEST(RtcMediaWriter, PacketsOnTheWire) {
  MediaRig rig;
  ASSERT_NE(rig.video_pt, 0);
  ASSERT_NE(rig.audio_pt, 0);
  std::uint32_t vssrc = rig.engine->track_stats(rig.video)->ssrc;

  // One small NAL unit: the engine's header, the payload as it came.
  auto small = media_nal(0x41, 100);
  ASSERT_EQ(rig.write(rig.video, 500, 1000, small), 1u);
  auto first = rig.open_rtp(rig.fresh());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].pt, rig.video_pt);
  EXPECT_EQ(first[0].ssrc, vssrc);
  EXPECT_TRUE(first[0].marker);
  EXPECT_EQ(first[0].payload, small);
  // The offer numbers mid 9 and playout-delay 5: the mid's text, then min 0 and max 0.
  std::string mid_text(rig.video.begin(), rig.video.end());
  // A MediaId has a fixed width filled up with spaces, while the wire carries the text alone, so
  // the filling is cut off before comparing.
  mid_text.erase(mid_text.find_last_not_of(' ') + 1);
  ASSERT_EQ(first[0].ext.size(), 2u);
  EXPECT_EQ(first[0].ext[0].first, 9);
  EXPECT_EQ(std::string(first[0].ext[0].second.begin(), first[0].ext[0].second.end()), mid_text);
  EXPECT_EQ(first[0].ext[1].first, 5);
  // Three bytes hold two 12-bit values, the minimum and the maximum.
  EXPECT_EQ(first[0].ext[1].second, (std::vector<std::uint8_t>{0, 0, 0}));
  // The engine chooses its own first number and timestamp, so the rest of the test compares
  // against these two.
  std::uint16_t s0 = first[0].seq;
  std::uint32_t t0 = first[0].ts;

  // A 2,000-byte IDR: two FU-A fragments, the marker on the last, each protected packet within 1,280 bytes.
  rig.now += 33ms;
  auto big = media_nal(0x65, 2000);
  ASSERT_EQ(rig.write(rig.video, 501, 4000, big), 2u);
  auto sealed = rig.fresh();
  for (auto& s : sealed) EXPECT_LE(s.size(), 1280u);
  auto frags = rig.open_rtp(sealed);
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(frags[0].seq, static_cast<std::uint16_t>(s0 + 1));
  EXPECT_EQ(frags[1].seq, static_cast<std::uint16_t>(s0 + 2));
  // The source's timestamp went from 1000 to 4000, and the wire has to show the same step of 3000.
  // Both fragments belong to one frame and share it.
  EXPECT_EQ(frags[0].ts, t0 + 3000);
  EXPECT_EQ(frags[1].ts, t0 + 3000);
  EXPECT_FALSE(frags[0].marker);
  EXPECT_TRUE(frags[1].marker);
  // 0x85 is S with NAL type 5, and 0x45 is E with the same type.
  EXPECT_EQ(frags[0].payload[1], 0x85);
  EXPECT_EQ(frags[1].payload[1], 0x45);
  EXPECT_EQ(rig.engine->media_counters().split, 1u);

  // The source's next number follows the fragments.
  rig.now += 33ms;
  auto stap = media_nal(24, 200);
  ASSERT_EQ(rig.write(rig.video, 502, 7000, stap), 1u);
  auto after = rig.open_rtp(rig.fresh());
  ASSERT_EQ(after.size(), 1u);
  // The fragments took s0 + 1 and s0 + 2, so the source's step of one is a step of two from the
  // first fragment.
  EXPECT_EQ(after[0].seq, static_cast<std::uint16_t>(s0 + 3));
  EXPECT_EQ(after[0].payload, stap) << "a STAP-A goes as it is";

  // Opus as it is, no playout delay even when asked.
  auto opus = media_nal(0xFC, 80);
  // write passes a playout delay of {0, 0} by default, so its absence below is the engine's doing.
  ASSERT_EQ(rig.write(rig.audio, 9, 960, opus, false), 1u);
  auto a = rig.open_rtp(rig.fresh());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].pt, rig.audio_pt);
  EXPECT_EQ(a[0].payload, opus);
  EXPECT_FALSE(a[0].marker);
  for (auto& [id, value] : a[0].ext) EXPECT_NE(id, 5) << "playout delay on audio";
  EXPECT_NE(a[0].ssrc, vssrc);
}

TEST(RtcMediaWriter, Drops) {
  struct Case {
    const char* name;
    std::uint8_t header;
    int pt;        // -1: the negotiated one
    bool unknown_mid;
    // A pointer to member, so that each row names the one counter it should raise.
    std::uint64_t MediaCounters::*counter;
  };
  const Case cases[] = {
      {"NAL type 29 (FU-B)", 29, -1, false, &MediaCounters::dropped_nal},
      {"NAL type 0", 0, -1, false, &MediaCounters::dropped_nal},
      {"NAL type 25 (STAP-B)", 25, -1, false, &MediaCounters::dropped_nal},
      {"NAL type 31", 31, -1, false, &MediaCounters::dropped_nal},
      {"another payload type", 0x41, 100, false, &MediaCounters::wrong_pt},
      {"a mid without a sending stream", 0x41, -1, true, &MediaCounters::no_stream},
  };
  MediaRig rig;
  for (auto& c : cases) {
    // All cases share one rig and several raise the same counter, so each is measured against its
    // value just before.
    auto before = rig.engine->media_counters().*c.counter;
    MediaId mid = c.unknown_mid ? media_id("nothing") : rig.video;
    // The cases all reuse source number 10 and still raise their own counters, so a refused packet
    // is not counted as a repeat.
    EXPECT_EQ(rig.write(mid, 10, 0, media_nal(c.header, 50), true, PlayoutDelay{}, c.pt), 0u) << c.name;
    EXPECT_EQ(rig.engine->media_counters().*c.counter, before + 1) << c.name;
    EXPECT_TRUE(rig.fresh().empty()) << c.name;
  }
  // An oversized STAP-A cannot be split and is not sent either.
  EXPECT_EQ(rig.write(rig.video, 11, 0, media_nal(24, 3000)), 0u);
  EXPECT_EQ(rig.engine->media_counters().unsplittable, 1u);
  // A repeat of the source's last number.
  EXPECT_EQ(rig.write(rig.video, 12, 0, media_nal(0x41, 50)), 1u);
  EXPECT_EQ(rig.write(rig.video, 12, 0, media_nal(0x41, 50)), 0u);
  EXPECT_EQ(rig.engine->media_counters().repeated, 1u);
}

TEST(RtcMediaWriter, NothingBeforeConnectedOrWhileDisconnected) {
  EngineRig early;
  MediaPacket p;
  auto nal = media_nal(0x41, 50);
  p.payload = nal;
  // Leaves the last codec's payload type in p for every mid. It need not match, because the
  // missing connection is counted first.
  for (auto& c : early.engine->codecs()) p.pt = c.pt;
  for (auto& mid : early.engine->mids()) EXPECT_EQ(early.engine->write_media(mid, p), 0u);
  EXPECT_EQ(early.engine->media_counters().not_connected, early.engine->mids().size());
  early.pump();
  // RTP and RTCP start with version 2 in the top two bits, which makes their first byte 128 or
  // more. STUN and DTLS stay below that.
  for (auto& t : early.drive.sent) EXPECT_LT(t.bytes[0], 128) << "RTP before Connected";

  MediaRig rig;
  rig.run_until(rig.now + 31s);  // no checks: consent lapses
  ASSERT_EQ(rig.engine->ice_state(), IceConnectionState::Disconnected);
  // Moves past what was sent while time ran, so that the check below sees only the result of the
  // write.
  rig.fresh();
  EXPECT_EQ(rig.write(rig.video, 10, 0, nal), 0u);
  EXPECT_EQ(rig.engine->media_counters().not_connected, 1u);
  EXPECT_TRUE(rig.fresh().empty());
}

TEST(RtcMediaRtcp, NackResendsTheProtectedBytes) {
  MediaRig rig;
  std::uint32_t ssrc = rig.engine->track_stats(rig.video)->ssrc;
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 5; ++i) {
    rig.write(rig.video, 100 + i, 3000 * i, media_nal(0x41, 300));
    // Kept as sent, since the resent packets are compared with these bytes.
    for (auto& s : rig.fresh()) sent.push_back(s);
    rig.now += 10ms;
  }
  auto seqs = rig.open_rtp(sent);
  ASSERT_EQ(seqs.size(), 5u);
  std::uint16_t third = seqs[2].seq;

  struct Step {
    const char* name;
    std::chrono::milliseconds later;
    std::size_t expected;
  };
  // A packet is resent at most twice, so the third request brings nothing.
  const Step steps[] = {{"the first NACK", 0ms, 1}, {"the second", 10ms, 1}, {"a third", 10ms, 0}};
  for (auto& s : steps) {
    rig.now += s.later;
    rig.rtcp(media_nack(ssrc, third));
    auto back = rig.fresh();
    ASSERT_EQ(back.size(), s.expected) << s.name;
    if (!back.empty()) {
      EXPECT_EQ(back[0], sent[2]) << s.name << ": the same protected bytes";
    }
  }
  // The bitmask asks for the two after the first.
  rig.rtcp(media_nack(ssrc, seqs[0].seq, 0b11));
  auto two = rig.fresh();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], sent[0]);
  EXPECT_EQ(two[1], sent[1]);
  // A NACK naming another SSRC resends nothing.
  rig.rtcp(media_nack(ssrc ^ 1, seqs[3].seq));
  EXPECT_TRUE(rig.fresh().empty());
  // Older than 1 s: gone from the history.
  rig.now += 1100ms;
  rig.rtcp(media_nack(ssrc, seqs[4].seq));
  EXPECT_TRUE(rig.fresh().empty());
  auto st = rig.engine->track_stats(rig.video);
  // Two resends of the third packet and one each of the first and second. The requests that
  // brought nothing are not counted.
  EXPECT_EQ(st->resent, 4u);
}

TEST(RtcMediaRtcp, HistoryKeepsTheLast1024) {
  MediaRig rig;
  std::uint32_t ssrc = rig.engine->track_stats(rig.video)->ssrc;
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 1100; ++i) {
    rig.write(rig.video, 1000 + i, 0, media_nal(0x41, 40), false);
    for (auto& s : rig.fresh()) sent.push_back(s);
  }
  // With 1100 packets and room for 1024, indexes 0 to 75 are pushed out and 76 is the oldest one
  // left. These three cover a lost packet, that boundary and the newest.
  auto all = rig.open_rtp({sent[0], sent[76], sent[1099]});
  rig.rtcp(media_nack(ssrc, all[0].seq));
  EXPECT_TRUE(rig.fresh().empty()) << "the 1100th packet pushed the first out";
  rig.rtcp(media_nack(ssrc, all[1].seq));
  auto b = rig.fresh();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], sent[76]);
  rig.rtcp(media_nack(ssrc, all[2].seq));
  b = rig.fresh();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], sent[1099]);
}

TEST(RtcMediaRtcp, KeyframeRequests) {
  MediaRig rig;
  std::uint32_t v = rig.engine->track_stats(rig.video)->ssrc;
  struct Step {
    const char* name;
    std::vector<std::uint8_t> packet;
    // The running total after this step, so a packet that should be ignored repeats the number
    // before it.
    std::size_t events_after;
  };
  const Step steps[] = {
      {"a PLI", media_pli(v), 1},
      {"a PLI for another SSRC", media_pli(v + 1), 1},
      {"a FIR", media_fir(v, 1), 2},
      {"the same FIR sequence number again", media_fir(v, 1), 2},
      {"the next FIR", media_fir(v, 2), 3},
      {"a FIR for another SSRC", media_fir(v + 1, 3), 3},
  };
  for (auto& s : steps) {
    rig.rtcp(s.packet);
    EXPECT_EQ(rig.keyframe_requests().size(), s.events_after) << s.name;
  }
  auto k = rig.keyframe_requests();
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].kind, KeyframeKind::PLI);
  EXPECT_EQ(k[1].kind, KeyframeKind::FIR);
  for (auto& e : k) EXPECT_EQ(e.mid, rig.video);
}

TEST(RtcMediaRtcp, ReportsAndOurSenderReports) {
  MediaRig rig;
  std::uint32_t v = rig.engine->track_stats(rig.video)->ssrc;
  std::uint32_t a = rig.engine->track_stats(rig.audio)->ssrc;
  auto start = rig.now;
  // The first packet on each track starts its one-second report cycle, so both are written at the
  // same instant.
  rig.write(rig.video, 1, 0, media_nal(0x41, 100));
  rig.write(rig.audio, 1, 0, media_nal(0xFC, 60));
  rig.fresh();
  // The timer asks for the first report, 1 s after the first packet, not a second after the last input.
  rig.now += 400ms;
  ASSERT_TRUE(rig.engine->handle_timeout(rig.now));
  // The next report is due at 1 s although the last input was at 0.4 s; counting from that input
  // would give 1.4 s.
  EXPECT_EQ(rig.pump(), start + 1s);
  // 3.5 s: three sender reports per track, protected, each with our CNAME.
  std::vector<std::pair<platform::MonoTime, std::vector<std::uint8_t>>> reports;
  while (rig.now < start + 3500ms) {
    // Steps of 100 ms, with the last one capped so that the clock stops at exactly 3.5 s. Reports
    // fall due at 1, 2 and 3 s, hence three per track.
    rig.run_until(std::min(start + 3500ms, rig.now + 100ms));
    for (auto& s : rig.fresh()) {
      auto plain = rig.peer_in->unprotect_rtcp(s);
      ASSERT_TRUE(plain) << plain.error();
      reports.push_back({rig.now, *plain});
    }
  }
  std::map<std::uint32_t, int> per;
  std::vector<std::uint8_t> last_video_sr;
  for (auto& [at, r] : reports) {
    // A sender report without report blocks is 28 bytes, and the SDES starts right behind it. Its
    // type is then at 29, the item type at 36, the text length at 37 and the text from 38.
    ASSERT_GE(r.size(), 28u + 12u);
    EXPECT_EQ(r[1], 200);
    EXPECT_EQ(r[29], 202) << "SDES follows";
    std::uint32_t ssrc = static_cast<std::uint32_t>(r[4] << 24 | r[5] << 16 | r[6] << 8 | r[7]);
    ++per[ssrc];
    if (ssrc == v) last_video_sr = r;
    EXPECT_EQ(r[36], 1) << "CNAME";
    // Bytes 20 to 23 are the sender's packet count, after the SSRC, the 8-byte NTP time and the
    // RTP timestamp.
    std::uint32_t packets = static_cast<std::uint32_t>(r[20] << 24 | r[21] << 16 | r[22] << 8 | r[23]);
    EXPECT_EQ(packets, 1u);
  }
  EXPECT_EQ(per[v], 3);
  EXPECT_EQ(per[a], 3);
  // The cname in the answer is the one in the SDES.
  std::string cname(reinterpret_cast<const char*>(&last_video_sr[38]), last_video_sr[37]);
  EXPECT_NE(rig.answer.find("cname:" + cname), std::string::npos);

  // A receiver report on our last SR, sent back after 0.5 s held at the peer, arriving 0.7 s after the SR:
  // RTT 0.2 s.
  std::uint32_t lsr = static_cast<std::uint32_t>(last_video_sr[10] << 24 | last_video_sr[11] << 16 |
                                                 last_video_sr[12] << 8 | last_video_sr[13]);
  // The timer runs to each report's instant: 1 s after the first packet, then every second.
  rig.now = start + 3s + 700ms;
  // The hold time is in units of 1/65536 s, so 32768 is 0.5 s.
  rig.rtcp(media_rr(v, 64, 17, 345, lsr, 32768));
  auto st = rig.engine->track_stats(rig.video);
  EXPECT_EQ(st->reports, 1u);
  EXPECT_DOUBLE_EQ(st->fraction_lost, 0.25);
  EXPECT_EQ(st->cumulative_lost, 17);
  EXPECT_EQ(st->jitter, 345u);
  ASSERT_TRUE(st->rtt);
  // The round trip is in microseconds. One unit of the report's time format is about 15 of them,
  // so the result cannot be exact.
  EXPECT_NEAR(static_cast<double>(st->rtt->count()), 200000.0, 100.0);
  // A negative cumulative count (duplicates) reads as negative; no LSR gives no new RTT.
  rig.rtcp(media_rr(v, 0, -3, 0, 0, 0));
  // An LSR of zero means that the peer has had no sender report yet; the earlier round trip stays
  // in place.
  st = rig.engine->track_stats(rig.video);
  EXPECT_EQ(st->cumulative_lost, -3);
  EXPECT_NEAR(static_cast<double>(st->rtt->count()), 200000.0, 100.0);
  EXPECT_EQ(rig.engine->track_stats(rig.audio)->reports, 0u);
}

TEST(RtcMediaRtcp, MalformedAndIgnoredPackets) {
  MediaRig rig;
  std::uint32_t v = rig.engine->track_stats(rig.video)->ssrc;
  rig.write(rig.video, 1, 0, media_nal(0x41, 100));
  rig.fresh();

  // A good RR and a PLI, then a packet whose length runs past the end: none of it counts.
  auto bad = media_rr(v, 128, 5, 1, 0, 0);
  auto pli = media_pli(v);
  bad.insert(bad.end(), pli.begin(), pli.end());
  // The length field of 9 promises 40 bytes, but only 8 follow.
  bad.insert(bad.end(), {0x81, 205, 0, 9, 1, 2, 3, 4});
  rig.rtcp(bad);
  EXPECT_EQ(rig.engine->media_counters().rtcp_malformed, 1u);
  // The parts before the broken one were well formed, so this shows that the whole compound packet
  // is parsed before any of it takes effect.
  EXPECT_EQ(rig.engine->track_stats(rig.video)->reports, 0u);
  EXPECT_TRUE(rig.keyframe_requests().empty());

  // Accepted and ignored: SDES, transport-cc, REMB, an unknown type, a reduced-size PLI alone.
  std::vector<std::uint8_t> mix = {0x81, 202, 0, 2, 1, 2, 3, 4, 1, 0, 0, 0};
  std::vector<std::uint8_t> tcc = {0x8F, 205, 0, 4};
  media_put32(tcc, 1), media_put32(tcc, v), media_put32(tcc, 0), media_put32(tcc, 0);
  std::vector<std::uint8_t> remb = {0x8F, 206, 0, 4};
  media_put32(remb, 1), media_put32(remb, 0), media_put32(remb, 0x52454D42), media_put32(remb, 0x01000000);
  std::vector<std::uint8_t> odd = {0x80, 210, 0, 1, 9, 9, 9, 9};
  for (auto* p : {&tcc, &remb, &odd}) mix.insert(mix.end(), p->begin(), p->end());
  rig.rtcp(mix);
  EXPECT_EQ(rig.engine->media_counters().rtcp_malformed, 1u);
  EXPECT_TRUE(rig.keyframe_requests().empty());
  // A PLI with no sender or receiver report in front of it, which a full compound packet would
  // need.
  rig.rtcp(media_pli(v));
  EXPECT_EQ(rig.keyframe_requests().size(), 1u);
  // Counts the datagrams that were read and not the packets inside: the mixed one and the PLI make
  // two, and the malformed one is left out.
  EXPECT_EQ(rig.engine->media_counters().rtcp_packets, 2u);
}

TEST(RtcMediaRtcp, ParserBounds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool reads;
  };
  // 0xA0 sets the padding bit, which makes the last byte the padding length. It counts itself, so
  // 0 is invalid, and 9 is more than the 8 bytes there are. A single block would take 24 bytes
  // more than the short receiver report has.
  const Case cases[] = {
      {"empty", {}, false},
      {"three bytes", {0x80, 201, 0}, false},
      {"version 1", {0x40, 201, 0, 1, 1, 2, 3, 4}, false},
      {"an RR claiming a block it lacks", {0x81, 201, 0, 1, 1, 2, 3, 4}, false},
      {"an RR without blocks", {0x80, 201, 0, 1, 1, 2, 3, 4}, true},
      {"padding longer than the packet", {0xA0, 201, 0, 1, 1, 2, 3, 9}, false},
      {"padding of zero", {0xA0, 201, 0, 1, 1, 2, 3, 0}, false},
      {"a trailing two bytes", {0x80, 201, 0, 1, 1, 2, 3, 4, 0x80, 201}, false},
      {"a NACK shorter than its SSRCs", {0x81, 205, 0, 1, 1, 2, 3, 4}, false},
  };
  for (auto& c : cases) EXPECT_EQ(media::rtcp::parse(c.bytes).has_value(), c.reads) << c.name;
  // A NACK whose bitmask asks for all 16 after its first.
  auto n = media::rtcp::parse(media_nack(7, 65530, 0xFFFF));
  ASSERT_TRUE(n);
  ASSERT_EQ(n->nacks.size(), 1u);
  // The first number and 16 mask bits make 17.
  ASSERT_EQ(n->nacks[0].seqs.size(), 17u);
  EXPECT_EQ(n->nacks[0].seqs.back(), 10) << "65530 + 16 wraps";
}

}  // namespace
}  // namespace kestrune::rtc
