#pragma once
// Numbers written by people or programs in command lines and text
// commands: whole numbers and decimal floating-point numbers, read exactly
// (no locale, no white space, no hexadecimal forms).

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune::core::text {

// Decimal digits with one optional leading "+"; nothing when the text has
// any other character, no digit, or a value that does not fit 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

// An optional sign, then digits with at most one "." (digits on at least
// one side of it) and an optional exponent ("e" or "E", a sign, digits), or
// one of the words "inf", "infinity", "nan" in any case. A value beyond the
// range of a 32-bit float reads as an infinity, one below it as zero,
// rounded to the nearest float otherwise.
std::optional<float> parse_decimal_f32(std::string_view s);

}  // namespace kestrune::core::text
