/*
 * Checks how an encoded access unit is cut into units and then into RTP payloads that fit one
 * datagram. The packet tests run a byte string through packets_of, which splits it and drains a
 * Packetizer, then compare fragment headers, payload sizes and markers. The splitter and the fixed
 * RTP header are also tested directly, and a sweep over random sizes holds count_packets to the
 * number of packets produced.
 */
#include <gtest/gtest.h>

#include <random>

#include "kestrune-capture/rtp/nal_units.hpp"
#include "kestrune-capture/rtp/packetizer.hpp"

namespace kestrune::capture::rtp {
namespace {

struct Packet {
  // Only the bytes the packetizer puts before the payload; empty when a NAL unit goes out whole,
  // and without the RTP header.
  Bytes header;
  Bytes payload;
  bool marker;
};

std::vector<Packet> packets_of(const Bytes& au, VideoCodec codec) {
  const NalUnits units = split_units(au, codec);
  Packetizer p(au, units, codec);
  std::vector<Packet> out;
  while (auto item = p.next()) {
    auto h = item->header_bytes();
    out.push_back({Bytes(h.begin(), h.end()), Bytes(item->payload.begin(), item->payload.end()), item->marker});
  }
  return out;
}

Bytes nal(std::initializer_list<std::uint8_t> header, std::size_t length, std::uint8_t fill = 0xAB) {
  Bytes b(header);
  // A length below the header's size cuts the header: nal({0x26, 0x01}, 1) is the single byte
  // 0x26.
  b.resize(length, fill);
  return b;
}

Bytes annexb(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::vector<Bytes> unit_bytes(const Bytes& au, const NalUnits& units) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    out.emplace_back(au.begin() + units[i].start, au.begin() + units[i].start + units[i].length);
  }
  return out;
}

TEST(SplitAnnexB, CutsAtStartCodesAndDropsZeroBytes) {
  struct Case {
    const char* name;
    Bytes au;
    std::vector<Bytes> units;
  };
  const std::vector<Case> cases = {
      {"four and three byte codes",
       {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5},
       {{0x67, 1, 2}, {0x68, 3}, {0x65, 4, 5}}},
      {"bytes before the first code dropped", {9, 9, 0, 0, 1, 0x41, 7}, {{0x41, 7}}},
      {"trailing zeros removed", {0, 0, 1, 0x41, 7, 0, 0, 0, 0, 1, 0x41, 8, 0, 0}, {{0x41, 7}, {0x41, 8}}},
      {"all-zero and empty units skipped", {0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0x41, 1}, {{0x41, 1}}},
      {"no start code", {1, 2, 3, 4, 5}, {}},
      {"shorter than three bytes", {0, 1}, {}},
      {"code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
  };
  for (const auto& c : cases) {
    const NalUnits units = split_annexb(c.au);
    EXPECT_EQ(unit_bytes(c.au, units), c.units) << c.name;
    // These units are far below the packet limit, so each counts as one packet.
    EXPECT_EQ(count_packets(units, VideoCodec::H264), c.units.size()) << c.name;
  }
}

TEST(SplitAnnexB, KeepsUnitsBeyondTheInlineFourInOrder) {
  std::vector<Bytes> nals;
  // Counting starts at 1 because a unit ending in 0 would lose that byte as a trailing zero and no
  // longer match.
  for (std::uint8_t i = 1; i <= 7; ++i) nals.push_back({0x41, i});
  const Bytes au = annexb(nals);
  const NalUnits units = split_annexb(au);
  EXPECT_TRUE(units.spilled());
  EXPECT_EQ(unit_bytes(au, units), nals);
}

TEST(Packetizer, SingleNalUpTo1188BytesThenFuA) {
  auto single = packets_of(annexb({nal({0x65}, 1188)}), VideoCodec::H264);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].header.empty());
  EXPECT_EQ(single[0].payload.size(), 1188u);  // 1200 bytes with the RTP header
  EXPECT_TRUE(single[0].marker);

  // One byte over the limit forces fragments: without its header byte the NAL has 1188 bytes left,
  // and two FU bytes leave room for 1186, so 2 remain for the second packet.
  auto split = packets_of(annexb({nal({0x65}, 1189)}), VideoCodec::H264);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].header, (Bytes{0x7C, 0x85}));
  EXPECT_EQ(split[0].payload.size(), 1186u);
  EXPECT_EQ(split[1].header, (Bytes{0x7C, 0x45}));
  EXPECT_EQ(split[1].payload.size(), 2u);
  EXPECT_FALSE(split[0].marker);
  EXPECT_TRUE(split[1].marker);
}

TEST(Packetizer, H264FuHeadersStartMiddleEnd) {
  const Bytes n = nal({0x65}, 3000);
  auto pk = packets_of(annexb({n}), VideoCodec::H264);
  ASSERT_EQ(pk.size(), 3u);
  // 0x7C keeps the top three bits of 0x65 and sets type 28 (FU-A). The second byte carries the
  // original type 5, with 0x80 on the first fragment, 0x40 on the last and neither between.
  EXPECT_EQ(pk[0].header, (Bytes{0x7C, 0x85}));
  EXPECT_EQ(pk[1].header, (Bytes{0x7C, 0x05}));
  EXPECT_EQ(pk[2].header, (Bytes{0x7C, 0x45}));
  Bytes joined;
  for (auto& p : pk) joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(joined, Bytes(n.begin() + 1, n.end()));  // the NAL header travels in the FU bytes
}

TEST(Packetizer, HevcFuHeadersStartMiddleEnd) {
  const Bytes n = nal({0x26, 0x01}, 3000);
  auto pk = packets_of(annexb({n}), VideoCodec::Hevc);
  ASSERT_EQ(pk.size(), 3u);
  // The NAL type 19 of 0x26 moves to the third byte as 0x13 plus the start or end bit, and 0x62
  // puts type 49 in its place. Three header bytes leave 1185 for payload, so 2998 bytes split into
  // 1185, 1185 and 628.
  EXPECT_EQ(pk[0].header, (Bytes{0x62, 0x01, 0x93}));
  EXPECT_EQ(pk[1].header, (Bytes{0x62, 0x01, 0x13}));
  EXPECT_EQ(pk[2].header, (Bytes{0x62, 0x01, 0x53}));
  EXPECT_EQ(pk[0].payload.size(), 1185u);
  Bytes joined;
  for (auto& p : pk) joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  EXPECT_EQ(joined, Bytes(n.begin() + 2, n.end()));
}

TEST(Packetizer, Av1SlicesTheTemporalUnitBehindLengthHeaders) {
  Bytes tu(2500);
  for (std::size_t i = 0; i < tu.size(); ++i) tu[i] = static_cast<std::uint8_t>(i);
  auto pk = packets_of(tu, VideoCodec::Av1);
  ASSERT_EQ(pk.size(), 3u);
  // After a zero byte comes the slice length in LEB128: 1185 is 0x21 + 9 * 128, written 0xA1 0x09,
  // and 130 becomes 0x82 0x01. Below 128 a single byte is enough.
  EXPECT_EQ(pk[0].header, (Bytes{0x00, 0xA1, 0x09}));
  EXPECT_EQ(pk[1].header, (Bytes{0x00, 0xA1, 0x09}));
  EXPECT_EQ(pk[2].header, (Bytes{0x00, 0x82, 0x01}));
  EXPECT_EQ(pk[0].payload.size(), 1185u);
  EXPECT_EQ(pk[2].payload.size(), 130u);
  EXPECT_FALSE(pk[0].marker || pk[1].marker);
  EXPECT_TRUE(pk[2].marker);
  EXPECT_EQ(packets_of(Bytes{0x12, 0x00}, VideoCodec::Av1)[0].header, (Bytes{0x00, 0x02}));
  EXPECT_TRUE(packets_of(Bytes{}, VideoCodec::Av1).empty());
}

TEST(Packetizer, MarkerOnlyOnTheLastPacketOfTheAccessUnit) {
  const Bytes au = annexb({nal({0x67}, 20), nal({0x68}, 5), nal({0x65}, 4000), nal({0x06}, 10)});
  auto pk = packets_of(au, VideoCodec::H264);
  ASSERT_EQ(pk.size(), 1u + 1u + 4u + 1u);
  for (std::size_t i = 0; i + 1 < pk.size(); ++i) EXPECT_FALSE(pk[i].marker) << i;
  EXPECT_TRUE(pk.back().marker);
}

TEST(Packetizer, CountMatchesPacketsForRandomUnitSizes) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> count(1, 9);
  std::uniform_int_distribution<std::size_t> size(1, 9000);
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
    for (int round = 0; round < 300; ++round) {
      std::vector<Bytes> nals;
      for (std::size_t i = 0, n = count(rng); i < n; ++i) {
        // Lengths around the fragment edges come up often.
        std::size_t len = round % 3 == 0 ? 1186 + (size(rng) % 6) : size(rng);
        // An HEVC unit needs its full two-byte NAL header; an H.264 one may shrink to one byte.
        if (codec != VideoCodec::H264 && len < 2) len = 2;
        nals.push_back(nal({0x26, 0x01}, len));
      }
      // AV1 has no start codes, so a single buffer stands for the whole temporal unit.
      const Bytes au = codec == VideoCodec::Av1 ? nals.front() : annexb(nals);
      const NalUnits units = split_units(au, codec);
      const auto produced = packets_of(au, codec);
      ASSERT_EQ(count_packets(units, codec), produced.size()) << static_cast<int>(codec) << " round " << round;
      for (const auto& p : produced) {
        ASSERT_LE(kRtpHeaderBytes + p.header.size() + p.payload.size(), kMaxPacketBytes);
      }
    }
  }
}

TEST(RtpHeader, FixedLayout) {
  std::uint8_t h[12];
  write_rtp_header(h, true, 0x1234, 0xA1B2C3D4, 0x01020304);
  // 0x80 is RTP version 2 and 0xE0 the marker bit over payload type 96; the numbers follow in
  // big-endian order.
  EXPECT_EQ(Bytes(h, h + 12), (Bytes{0x80, 0xE0, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4}));
  write_rtp_header(h, false, 1, 2, 3);
  EXPECT_EQ(h[1], 0x60);
}

}  // namespace
}  // namespace kestrune::capture::rtp
