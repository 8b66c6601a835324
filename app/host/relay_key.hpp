#pragma once
// The relay's pinned public key as the settings keep it: 64 hex digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::app::host {

// Surrounding white space removed, then exactly 64 hex digits (either case)
// give the 32 bytes in order; anything else is none.
std::optional<std::array<std::uint8_t, 32>> parse_relay_key(std::string_view text);

}  // namespace kestrune::app::host
