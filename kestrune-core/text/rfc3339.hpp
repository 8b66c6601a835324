#pragma once
// Internet date-time texts ("2026-03-05T09:05:00.5+01:00") read into a
// point in time; nothing outside that form is accepted.

#include <chrono>
#include <optional>
#include <string_view>

namespace kestrune::core::text {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A full date, "T" or "t", a time with an optional fraction (digits past the
// ninth are read and dropped), then "Z" or a "+hh:mm" / "-hh:mm" offset.
std::optional<WallTime> parse_rfc3339(std::string_view text);

}  // namespace kestrune::core::text
