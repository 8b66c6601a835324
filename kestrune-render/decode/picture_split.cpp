#include "kestrune-render/decode/picture_split.hpp"

#include "kestrune-core/pipeline/annexb.hpp"

namespace kestrune::render::decode {
namespace {

using core::pipeline::find_start_code;
using stream::VideoCodec;

enum class NalRole : std::uint8_t { Slice, FirstSlice, StartsUnit, Other };

// H.264: slices 1-5, whose first_mb_in_slice is 0 when the first bit after
// the header is set; SEI, SPS, PPS, delimiter and 14-18 open an access unit.
NalRole h264_role(ByteView nal) {
  const int t = nal[0] & 0x1F;
  if (t >= 1 && t <= 5) return nal.size() > 1 && (nal[1] & 0x80) ? NalRole::FirstSlice : NalRole::Slice;
  if ((t >= 6 && t <= 9) || (t >= 14 && t <= 18)) return NalRole::StartsUnit;
  return NalRole::Other;
}

// HEVC: slices 0-31 with first_slice_segment_in_pic_flag as the first bit
// after the two-byte header; VPS, SPS, PPS, delimiter, prefix SEI and the
// reserved 41-44 and 48-55 open an access unit.
NalRole hevc_role(ByteView nal) {
  if (nal.size() < 2) return NalRole::Other;
  const int t = (nal[0] >> 1) & 0x3F;
  if (t <= 31) return nal.size() > 2 && (nal[2] & 0x80) ? NalRole::FirstSlice : NalRole::Slice;
  if ((t >= 32 && t <= 35) || t == 39 || (t >= 41 && t <= 44) || (t >= 48 && t <= 55)) return NalRole::StartsUnit;
  return NalRole::Other;
}

}  // namespace

std::vector<ByteView> split_pictures(ByteView unit, VideoCodec codec) {
  std::vector<ByteView> parts;
  if (codec == VideoCodec::Av1) {
    parts.push_back(unit);
    return parts;
  }
  const std::size_t n = unit.size();
  std::size_t part_begin = 0;
  bool seen_slice = false;
  for (std::size_t code = find_start_code(unit, 0); code < n;) {
    const std::size_t begin = code + 3;
    const std::size_t next = find_start_code(unit, begin);
    if (begin < next) {
      const ByteView nal = unit.subspan(begin, next - begin);
      const NalRole role = codec == VideoCodec::H264 ? h264_role(nal) : hevc_role(nal);
      if (seen_slice && (role == NalRole::FirstSlice || role == NalRole::StartsUnit)) {
        std::size_t cut = code;
        while (cut > part_begin && unit[cut - 1] == 0) --cut;  // a four-byte start code goes whole
        parts.push_back(unit.subspan(part_begin, cut - part_begin));
        part_begin = cut;
        seen_slice = false;
      }
      if (role == NalRole::Slice || role == NalRole::FirstSlice) seen_slice = true;
    }
    code = next;
  }
  parts.push_back(unit.subspan(part_begin));
  return parts;
}

}  // namespace kestrune::render::decode
