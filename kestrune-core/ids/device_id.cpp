/*
 * Converts between typed and displayed device ids, with both directions sharing one nine-digit
 * range.
 */
#include "kestrune-core/ids/device_id.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestrune::core::ids {

std::optional<std::uint32_t> parse_device_id(std::string_view text) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<std::uint32_t>(c - '0');
    // Both checks run before the arithmetic can wrap: 4294967296 passes this one at 429496729,
    // then fails the next, as 4294967290 exceeds the maximum less 6.
    if (value > kMax / 10) return std::nullopt;
    value *= 10;
    if (value > kMax - digit) return std::nullopt;
    value += digit;
  }
  if (value < kMinDeviceId || value > kMaxDeviceId) return std::nullopt;
  return value;
}

std::string format_device_id(std::uint32_t id) {
  if (id < kMinDeviceId || id > kMaxDeviceId) return std::to_string(id);
  return fmt::format("{} {:03} {:03}", id / 1'000'000, id / 1000 % 1000, id % 1000);
}

}  // namespace kestrune::core::ids
