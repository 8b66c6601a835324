#pragma once
// The NAL unit types the assembler reads from an RTP payload's first byte(s).

#include <cstdint>

namespace kestrune::render::stream {

enum class H264Nal : std::uint8_t {
  Slice = 1,        // first single NAL unit type
  Idr = 5,
  Sps = 7,
  LastSingle = 23,  // last single NAL unit type
  StapA = 24,
  FuA = 28,
};

enum class HevcNal : std::uint8_t {
  BlaWLp = 16,      // first random-access picture type
  CraNut = 21,      // last random-access picture type
  Vps = 32,
  Pps = 34,
  LastSingle = 47,  // last single NAL unit type
  Ap = 48,
  Fu = 49,
};

inline H264Nal h264_nal_type(std::uint8_t first) { return static_cast<H264Nal>(first & 0x1F); }
inline HevcNal hevc_nal_type(std::uint8_t first) { return static_cast<HevcNal>((first >> 1) & 0x3F); }

}  // namespace kestrune::render::stream
