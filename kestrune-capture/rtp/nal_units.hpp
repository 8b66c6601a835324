#pragma once
// Cutting one encoded access unit into the units that are packetised:
// Annex B NAL units (start codes removed) for H.264 and HEVC, the whole
// temporal unit for AV1. Units are ranges into the caller's bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-capture/rtp/video_codec.hpp"

namespace kestrune::capture::rtp {

struct UnitRange {
  std::size_t start = 0;
  std::size_t length = 0;
  friend bool operator==(const UnitRange&, const UnitRange&) = default;
};

// The first four units live inline: most access units need no allocation.
class NalUnits {
 public:
  static constexpr std::size_t kInline = 4;

  void push_back(UnitRange unit);
  std::size_t size() const { return count_ + more_.size(); }
  bool empty() const { return size() == 0; }
  const UnitRange& operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }
  bool spilled() const { return !more_.empty(); }

 private:
  std::array<UnitRange, kInline> inline_{};
  std::size_t count_ = 0;
  std::vector<UnitRange> more_;
};

NalUnits split_annexb(ByteView access_unit);

// The units of one access unit for its codec.
NalUnits split_units(ByteView access_unit, VideoCodec codec);

}  // namespace kestrune::capture::rtp
