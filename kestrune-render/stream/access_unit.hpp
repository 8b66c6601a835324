#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace kestrune::render::stream {

// The most one unit may hold; a sender that never ends a unit is cut off here.
constexpr std::uint64_t kMaxUnitBytes = 64ull * 1024 * 1024;

// One coded picture as the decoder takes it: Annex B with four-byte start
// codes (H.264, HEVC) or the joined OBU elements (AV1).
struct AccessUnit {
  Bytes data;
  std::uint32_t rtp_timestamp = 0;  // of the packet that completed it
  bool key = false;                 // key picture or parameter sets
};

}  // namespace kestrune::render::stream
