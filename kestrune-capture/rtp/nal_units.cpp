/*
 * Walks from one three-byte start code to the next and takes what lies between, less its trailing
 * zeros, as a unit. Bytes ahead of the first start code end up in no unit.
 */
#include "kestrune-capture/rtp/nal_units.hpp"

#include <cstring>

#include "kestrune-core/pipeline/annexb.hpp"

namespace kestrune::capture::rtp {
using core::pipeline::find_start_code;

void NalUnits::push_back(UnitRange unit) {
  if (count_ < kInline) {
    inline_[count_++] = unit;
  } else {
    more_.push_back(unit);
  }
}

NalUnits split_annexb(ByteView au) {
  NalUnits units;
  const std::size_t n = au.size();
  if (n < 3) return units;
  const std::uint8_t* p = au.data();
  std::size_t code = find_start_code(au, 0);
  while (code < n) {
    // In 00 00 01 65 88 00 00 00 01 the first unit begins at 3 and the next code is at 6, so the
    // trim leaves bytes 3 and 4.
    std::size_t begin = code + 3;
    std::size_t next = find_start_code(au, begin);
    // Trailing zeros, the leading zero of a four-byte start code among them, belong to no unit.
    std::size_t end = next;
    while (end > begin && p[end - 1] == 0) --end;
    if (end > begin) units.push_back({begin, end - begin});
    code = next;
  }
  return units;
}

NalUnits split_units(ByteView au, VideoCodec codec) {
  if (codec == VideoCodec::Av1) {
    NalUnits units;
    if (!au.empty()) units.push_back({0, au.size()});
    return units;
  }
  return split_annexb(au);
}

}  // namespace kestrune::capture::rtp
