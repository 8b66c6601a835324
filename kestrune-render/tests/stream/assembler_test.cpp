#include <gtest/gtest.h>

#include <functional>

#include "kestrune-render/stream/access_unit_queue.hpp"
#include "kestrune-render/stream/assembler.hpp"
#include "support/rtp_packets.hpp"

namespace kestrune::render::stream {
namespace {

using testing::cat;
using testing::Rtp;
using testing::sc;

struct Feed {
  AccessUnitAssembler assembler;
  std::uint16_t seq = 1;
  std::vector<AccessUnit> out;

  explicit Feed(VideoCodec c) : assembler(c) {}
  // Sends one payload with the next sequence number.
  void send(Bytes payload, bool marker = false, std::uint32_t ts = 90, std::uint32_t ssrc = 0x5EED) {
    Rtp p{seq++, ts, ssrc, marker, std::move(payload)};
    raw(p.bytes());
  }
  void raw(const Bytes& packet) {
    if (auto u = assembler.push(packet)) out.push_back(std::move(*u));
  }
  void skip() { ++seq; }
};

const Bytes kSps = {0x67, 0x42, 0x00, 0x1F};
const Bytes kPps = {0x68, 0xCE, 0x38};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43, 0x55};
const Bytes kSlice = {0x41, 0x9A, 0x02};

Bytes stap_a(std::initializer_list<Bytes> nals) {
  Bytes b{0x18};
  for (const auto& n : nals) {
    b.push_back(static_cast<std::uint8_t>(n.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(n.size()));
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

// FU-A fragments of a NAL in chunks of `size` bytes.
std::vector<Bytes> fu_a(const Bytes& nal, std::size_t size) {
  std::vector<Bytes> out;
  const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | 28);
  for (std::size_t off = 1; off < nal.size(); off += size) {
    const std::size_t n = std::min(size, nal.size() - off);
    std::uint8_t fu = nal[0] & 0x1F;
    if (off == 1) fu |= 0x80;
    if (off + n == nal.size()) fu |= 0x40;
    Bytes p{indicator, fu};
    p.insert(p.end(), nal.begin() + off, nal.begin() + off + n);
    out.push_back(p);
  }
  return out;
}

TEST(H264Assembly, StapAAndFuAGiveExactAnnexBWithKey) {
  Feed f(VideoCodec::H264);
  f.send(stap_a({kSps, kPps}));
  auto frags = fu_a(kIdr, 2);
  for (std::size_t i = 0; i < frags.size(); ++i) f.send(frags[i], i + 1 == frags.size(), 1234);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, cat({sc(kSps), sc(kPps), sc(kIdr)}));
  EXPECT_TRUE(f.out[0].key);
  EXPECT_EQ(f.out[0].rtp_timestamp, 1234u);

  f.send(kSlice, true, 5000);  // after a key unit a plain slice passes, not key
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_FALSE(f.out[1].key);
}

TEST(H264Assembly, KeyDecisionByNalType) {
  struct Case {
    Bytes nal;
    bool passes;  // the first unit must be key
  };
  const std::vector<Case> cases = {{kSps, true}, {kIdr, true}, {kSlice, false}, {kPps, false}};
  for (const auto& c : cases) {
    Feed f(VideoCodec::H264);
    f.send(c.nal, true);
    EXPECT_EQ(f.out.size(), c.passes ? 1u : 0u) << ::testing::PrintToString(c.nal);
  }
}

TEST(H264Assembly, LossDropsUntilTheNextKeyUnit) {
  Feed f(VideoCodec::H264);
  f.send(kIdr, true);
  auto frags = fu_a(Bytes(kSlice.begin(), kSlice.end()), 1);  // 2 fragments
  f.send(frags[0]);
  f.skip();  // a middle fragment lost
  f.send(frags[1], true);
  f.send(kSlice, true);  // still waiting for a key unit
  f.send(kIdr, true);
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.out[1].data, sc(kIdr));
}

TEST(H264Assembly, FragmentWithoutItsStartAppendsNothing) {
  Feed f(VideoCodec::H264);
  f.send(kSps);
  auto frags = fu_a(kIdr, 2);
  for (std::size_t i = 1; i < frags.size(); ++i) f.send(frags[i], i + 1 == frags.size());
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, sc(kSps));
}

TEST(H264Assembly, DiscardedMarkerPacketDoesNotCompleteTheUnit) {
  Feed f(VideoCodec::H264);
  f.send(kSps);
  f.send(Bytes{0x1C}, true);  // FU-A of one byte: discarded with its marker
  f.send(kIdr, true);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, cat({sc(kSps), sc(kIdr)}));

  Feed g(VideoCodec::H264);
  g.send(kSps);
  g.raw(Rtp{g.seq++, 90, 0x5EED, true, {}}.bytes());  // header only: discarded
  g.send(Bytes{0x00, 0x11}, true);                    // type 0: nothing appended, but completes
  ASSERT_EQ(g.out.size(), 1u);
  EXPECT_EQ(g.out[0].data, sc(kSps));
}

TEST(H264Assembly, StapAStopsAtAnOversizedEntry) {
  Feed f(VideoCodec::H264);
  Bytes p = stap_a({kSps});
  p.insert(p.end(), {0x00, 0x40, 0x68});  // claims 64 bytes, has 1
  f.send(p, true);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, sc(kSps));
}

TEST(RtpHeaderRules, SequenceSsrcAndExtension) {
  Feed f(VideoCodec::H264);
  f.send(kIdr, true);
  ASSERT_EQ(f.out.size(), 1u);

  // A copy of the last packet and an older one are discarded.
  f.raw(Rtp{1, 90, 0x5EED, true, kIdr}.bytes());
  f.raw(Rtp{0, 90, 0x5EED, true, kIdr}.bytes());
  EXPECT_EQ(f.out.size(), 1u);

  // An extension header that does not fit is discarded but its number counts.
  Rtp bad{f.seq++, 90, 0x5EED, true, {}};
  bad.extension = {0xBE};
  Bytes short_ext = bad.bytes();
  short_ext.resize(15);
  f.raw(short_ext);
  f.send(kSlice, true);  // no gap: passes
  EXPECT_EQ(f.out.size(), 2u);

  // An extension is skipped unread; CSRCs too.
  Rtp ext{f.seq++, 90, 0x5EED, true, kSlice};
  ext.extension = {0xBE, 0xDE, 0x00, 0x01, 1, 2, 3, 4};
  ext.csrc = 2;
  f.raw(ext.bytes());
  ASSERT_EQ(f.out.size(), 3u);
  EXPECT_EQ(f.out[2].data, sc(kSlice));

  // A new SSRC needs a key unit; the old SSRC's packets are then discarded.
  f.send(kSlice, true, 90, 0xBEEF);
  EXPECT_EQ(f.out.size(), 3u);
  f.send(kIdr, true, 90, 0xBEEF);
  EXPECT_EQ(f.out.size(), 4u);
  f.send(kIdr, true, 90, 0x5EED);
  EXPECT_EQ(f.out.size(), 4u);
  f.raw(Bytes(11, 0));  // too short
  EXPECT_EQ(f.out.size(), 4u);
}

TEST(RtpHeaderRules, SequenceDistances) {
  struct Case {
    std::uint16_t next;
    bool accepted;
  };
  // After 1000: +1 passes, +2..+32767 are gaps (need a key), 0 or behind discarded.
  const std::vector<Case> cases = {{1001, true}, {1002, true}, {33767, true}, {33768, false}, {1000, false}, {999, false}};
  for (const auto& c : cases) {
    Feed f(VideoCodec::H264);
    f.raw(Rtp{1000, 0, 0x5EED, true, kIdr}.bytes());
    f.raw(Rtp{c.next, 0, 0x5EED, true, kIdr}.bytes());
    EXPECT_EQ(f.out.size(), c.accepted ? 2u : 1u) << c.next;
  }
  Feed wrap(VideoCodec::H264);
  wrap.raw(Rtp{65535, 0, 0x5EED, true, kIdr}.bytes());
  wrap.raw(Rtp{0, 0, 0x5EED, true, kSlice}.bytes());
  EXPECT_EQ(wrap.out.size(), 2u);
}

const Bytes kVps = {0x40, 0x01, 0x0C};
const Bytes kHevcSps = {0x42, 0x01, 0x01};
const Bytes kCra = {0x2A, 0x01, 0xAF};
const Bytes kHevcIdr = {0x26, 0x01, 0xAF, 0x05, 0x06, 0x07, 0x08};
const Bytes kTrail = {0x02, 0x01, 0xD0};

Bytes hevc_ap(std::initializer_list<Bytes> nals, Bytes tail = {}) {
  Bytes b{0x60, 0x01};
  for (const auto& n : nals) {
    b.push_back(static_cast<std::uint8_t>(n.size() >> 8));
    b.push_back(static_cast<std::uint8_t>(n.size()));
    b.insert(b.end(), n.begin(), n.end());
  }
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(HevcAssembly, AggregationAndFragmentation) {
  Feed f(VideoCodec::Hevc);
  f.send(hevc_ap({kVps, kHevcSps}));
  // FU of the IDR: type 49 header, then S/E and the type 19 in the FU header.
  f.send(cat({Bytes{0x62, 0x01, 0x80 | 19}, Bytes(kHevcIdr.begin() + 2, kHevcIdr.begin() + 4)}));
  f.send(cat({Bytes{0x62, 0x01, 19}, Bytes(kHevcIdr.begin() + 4, kHevcIdr.begin() + 6)}));
  f.send(cat({Bytes{0x62, 0x01, 0x40 | 19}, Bytes(kHevcIdr.begin() + 6, kHevcIdr.end())}), true);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, cat({sc(kVps), sc(kHevcSps), sc(kHevcIdr)}));
  EXPECT_TRUE(f.out[0].key);
}

TEST(HevcAssembly, KeyTypesAndApStops) {
  for (const auto& nal : {kVps, kHevcSps, kCra}) {
    Feed f(VideoCodec::Hevc);
    f.send(nal, true);
    EXPECT_EQ(f.out.size(), 1u) << ::testing::PrintToString(nal);
  }
  Feed trail(VideoCodec::Hevc);
  trail.send(kTrail, true);
  EXPECT_TRUE(trail.out.empty());

  Feed zero(VideoCodec::Hevc);
  zero.send(hevc_ap({kVps}, {0x00, 0x00, 0x42, 0x01}), true);  // size 0 ends the packet
  ASSERT_EQ(zero.out.size(), 1u);
  EXPECT_EQ(zero.out[0].data, sc(kVps));

  Feed big(VideoCodec::Hevc);
  big.send(hevc_ap({kVps}, {0x00, 0x09, 0x42}), true);  // larger than what is left
  ASSERT_EQ(big.out.size(), 1u);
  EXPECT_EQ(big.out[0].data, sc(kVps));

  Feed two(VideoCodec::Hevc);
  two.send(kVps);
  two.send(Bytes{0x62, 0x01}, true);  // FU of exactly two bytes: discarded with the marker
  two.send(Bytes{0x7E, 0x01}, true);  // type 63: ignored, completes
  ASSERT_EQ(two.out.size(), 1u);
  EXPECT_EQ(two.out[0].data, sc(kVps));
}

Bytes obu(std::uint8_t type, Bytes payload) {
  Bytes b{static_cast<std::uint8_t>((type << 3) | 0x02), static_cast<std::uint8_t>(payload.size())};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

TEST(Av1Assembly, ElementsJoinAndKeyDecision) {
  const Bytes td = obu(2, {});
  const Bytes seq = obu(1, {1, 2, 3});
  const Bytes frame = obu(6, {9, 9, 9, 9});
  const Bytes tu = cat({td, seq, frame});

  Feed f(VideoCodec::Av1);
  // Our sender's form: one length-prefixed slice per packet.
  f.send(cat({Bytes{0x00, 5}, Bytes(tu.begin(), tu.begin() + 5)}));
  f.send(cat({Bytes{0x00, static_cast<std::uint8_t>(tu.size() - 5)}, Bytes(tu.begin() + 5, tu.end())}), true);
  ASSERT_EQ(f.out.size(), 1u);
  EXPECT_EQ(f.out[0].data, tu);
  EXPECT_TRUE(f.out[0].key);

  // W = 2: one element with its length, the second takes the rest.
  f.send(cat({Bytes{0x20, static_cast<std::uint8_t>(td.size())}, td, frame}), true);
  ASSERT_EQ(f.out.size(), 2u);
  EXPECT_EQ(f.out[1].data, cat({td, frame}));
  EXPECT_FALSE(f.out[1].key);

  Feed n(VideoCodec::Av1);
  n.send(cat({Bytes{0x18}, frame}), true);  // N with W = 1: key without a sequence header
  ASSERT_EQ(n.out.size(), 1u);
  EXPECT_TRUE(n.out[0].key);

  Feed plain(VideoCodec::Av1);
  plain.send(cat({Bytes{0x10}, frame}), true);
  EXPECT_TRUE(plain.out.empty());
}

TEST(Av1Assembly, UnitKeyWalk) {
  EXPECT_TRUE(av1_unit_is_key(cat({obu(1, {1}), obu(3, {2})})));
  EXPECT_FALSE(av1_unit_is_key(cat({obu(1, {1})})));
  EXPECT_FALSE(av1_unit_is_key(cat({obu(6, {1})})));
  // An OBU running past the end stops the walk before the frame is seen.
  EXPECT_FALSE(av1_unit_is_key(cat({obu(1, {1}), Bytes{0x32, 0x09, 1}})));
  // Extension byte, and an OBU without a size running to the end.
  EXPECT_TRUE(av1_unit_is_key(cat({Bytes{0x0E, 0x00, 0x01, 7}, Bytes{0x30, 1, 2, 3}})));
}

// A sender that never sets the marker bit: once the unit (or the open
// fragment) would pass the queue's limit for one unit, it is dropped and a
// key unit is awaited; the next key unit comes out alone.
TEST(UnitLimit, AUnitWithoutEndIsDroppedPastTheLimitAndTheNextKeyUnitPlays) {
  constexpr std::size_t kData = 60'000;
  struct Case {
    const char* name;
    VideoCodec codec;
    std::function<Bytes(std::size_t i)> flood;     // the i-th packet's payload, never marked
    std::function<std::size_t(std::size_t i)> grows;  // what it adds to the unit
    Bytes slice;                                   // a whole non-key unit
    Bytes key;                                     // a whole key unit
    Bytes key_unit;                                // what comes out for it
  };
  const Bytes slice_data(kData, 0x41);
  const std::vector<Case> cases = {
      {"h264 single NAL units", VideoCodec::H264, [&](std::size_t) { return slice_data; },
       [&](std::size_t) { return 4 + kData; }, kSlice, kIdr, sc(kIdr)},
      {"h264 one fragment that never ends", VideoCodec::H264,
       [&](std::size_t i) {
         Bytes p{0x7C, static_cast<std::uint8_t>(i == 0 ? 0x81 : 0x01)};  // FU-A of a type 1 slice
         p.insert(p.end(), kData, 0x22);
         return p;
       },
       [&](std::size_t i) { return (i == 0 ? 5 : 0) + kData; }, kSlice, kIdr, sc(kIdr)},
      {"av1 elements", VideoCodec::Av1,
       [&](std::size_t) {
         Bytes p{0x10};  // one element taking the rest
         p.insert(p.end(), kData, 0x32);
         return p;
       },
       [&](std::size_t) { return kData; }, Bytes{0x10, 0x32, 0x00}, Bytes{0x18, 0x0A, 0x00}, Bytes{0x0A, 0x00}},
  };
  for (const Case& c : cases) {
    Feed f(c.codec);
    f.send(c.key, true, 0);  // playing already
    ASSERT_EQ(f.out.size(), 1u) << c.name;
    f.out.clear();
    // Up to and including the packet that passes the limit.
    std::uint64_t held = 0;
    for (std::size_t i = 0; held <= kMaxUnitBytes; ++i) {
      f.send(c.flood(i));
      held += c.grows(i);
    }
    EXPECT_TRUE(f.out.empty()) << c.name;
    f.send(c.slice, true, 180);
    EXPECT_TRUE(f.out.empty()) << c.name << ": a key unit is awaited";
    f.send(c.key, true, 270);
    ASSERT_EQ(f.out.size(), 1u) << c.name;
    EXPECT_EQ(f.out[0].data, c.key_unit) << c.name << ": " << f.out[0].data.size() << " bytes";
    EXPECT_TRUE(f.out[0].key) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::render::stream
