#pragma once
// Relay device ids as people type and read them. An id is an unsigned 32-bit
// number of exactly nine digits, shown in three groups of three.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::core::ids {

inline constexpr std::uint32_t kMinDeviceId = 100'000'000;
inline constexpr std::uint32_t kMaxDeviceId = 999'999'999;

// The ASCII digits of `text` read as one number; every other byte (blanks,
// hyphens, "ID:", non-ASCII) is skipped. None on overflow or outside the nine-digit range.
std::optional<std::uint32_t> parse_device_id(std::string_view text);

// "123 456 789" for a nine-digit id (the second and third groups zero-padded);
// any other value in plain decimal.
std::string format_device_id(std::uint32_t id);

}  // namespace kestrune::core::ids
