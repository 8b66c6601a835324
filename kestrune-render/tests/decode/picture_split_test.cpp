// Where a unit holding more than one picture is cut.

#include <gtest/gtest.h>

#include "kestrune-render/decode/picture_split.hpp"
#include "support/rtp_packets.hpp"

namespace kestrune::render::decode {
namespace {

using testing::cat;
using testing::sc;
using stream::VideoCodec;

TEST(PictureSplit, CutsWhereTheNextPictureBegins) {
  // H.264 NAL units: SPS, PPS, SEI, IDR and P slices starting a picture
  // (first_mb_in_slice 0: top bit set) or continuing one.
  const Bytes sps = sc({0x67, 0x42, 0x00}), pps = sc({0x68, 0xCE}), sei = sc({0x06, 0x05, 0x01});
  const Bytes idr = sc({0x65, 0x88, 0x80}), p1 = sc({0x41, 0x9A, 0x02}), p1b = sc({0x41, 0x21, 0x33});
  const Bytes eos = sc({0x0B});
  // HEVC: VPS, SPS, PPS, an IDR_W_RADL and TRAIL_R slices, first or not, and a suffix SEI.
  const Bytes vps = sc({0x40, 0x01, 0x0C}), hsps = sc({0x42, 0x01, 0x01}), hpps = sc({0x44, 0x01, 0xC1});
  const Bytes hidr = sc({0x26, 0x01, 0xAF}), trail = sc({0x02, 0x01, 0xD0}), trail_b = sc({0x02, 0x01, 0x40});
  const Bytes suffix_sei = sc({0x50, 0x01, 0x05});

  struct Case {
    const char* what;
    VideoCodec codec;
    std::vector<Bytes> pictures;  // what each part must be
  };
  const std::vector<Case> cases = {
      {"a key unit", VideoCodec::H264, {cat({sps, pps, sei, idr})}},
      {"a picture of two slices", VideoCodec::H264, {cat({p1, p1b})}},
      {"two pictures", VideoCodec::H264, {p1, p1}},
      {"a picture, then a key unit", VideoCodec::H264, {cat({p1, p1b}), cat({sps, pps, idr})}},
      {"an SEI after a slice opens the next", VideoCodec::H264, {p1, cat({sei, p1})}},
      {"end of sequence stays with its picture", VideoCodec::H264, {cat({p1, eos}), cat({sps, pps, idr})}},
      {"three pictures", VideoCodec::H264, {idr, p1, p1}},
      {"HEVC key unit", VideoCodec::Hevc, {cat({vps, hsps, hpps, hidr})}},
      {"HEVC picture of two segments with a suffix SEI", VideoCodec::Hevc, {cat({trail, trail_b, suffix_sei})}},
      {"HEVC picture, then a key unit", VideoCodec::Hevc, {trail, cat({vps, hsps, hpps, hidr})}},
      {"HEVC two pictures", VideoCodec::Hevc, {trail, trail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes unit;
    for (const auto& p : c.pictures) unit.insert(unit.end(), p.begin(), p.end());
    const auto parts = split_pictures(unit, c.codec);
    ASSERT_EQ(parts.size(), c.pictures.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(Bytes(parts[i].begin(), parts[i].end()), c.pictures[i]) << "part " << i;
    }
  }
}

TEST(PictureSplit, AnythingElseStaysWhole) {
  const std::vector<std::pair<VideoCodec, Bytes>> cases = {
      {VideoCodec::H264, {}},
      {VideoCodec::H264, {0x41, 0x9A, 0x41, 0x9A}},           // no start code
      {VideoCodec::H264, {0, 0, 1}},                            // a start code and nothing
      {VideoCodec::Hevc, {0, 0, 1, 0x02, 0, 0, 1, 0x02}},       // one-byte HEVC units
      {VideoCodec::Av1, cat({sc({0x41, 0x9A}), sc({0x41, 0x9A})})},
  };
  for (const auto& [codec, unit] : cases) {
    const auto parts = split_pictures(unit, codec);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].size(), unit.size());
  }
}

}  // namespace
}  // namespace kestrune::render::decode
