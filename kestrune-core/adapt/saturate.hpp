#pragma once
// Saturating 32-bit arithmetic of the adaptive bitrate code: counters stop at
// the maximum instead of wrapping, and figures become rates by truncation,
// clamped to the 32-bit range (NaN counts as 0).

#include <cstdint>
#include <limits>

namespace kestrune::core::adapt {

inline constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

inline void bump(std::uint32_t& n) {
  if (n != kMaxCount) ++n;
}

inline std::uint32_t saturate_u32(std::uint64_t v) { return v > kMaxCount ? kMaxCount : static_cast<std::uint32_t>(v); }

inline std::uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return kMaxCount;
  return static_cast<std::uint32_t>(v);
}

}  // namespace kestrune::core::adapt
