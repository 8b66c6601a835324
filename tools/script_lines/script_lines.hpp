#pragma once
// The line format of the stand-ins' scripts: one setting per line, "key
// value...", '#' starts a comment; the words, numbers, booleans and keys that
// their values are made of.

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace kestrune::tools::script_lines {

// Without surrounding blanks, tabs and carriage returns.
std::string_view trim(std::string_view s);

// The first word, and the rest of the line after it (trimmed).
std::pair<std::string_view, std::string_view> split_word(std::string_view s);

template <class U>
bool parse_uint(std::string_view text, U& out) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(v);
  return true;
}

// true / 1 / yes and false / 0 / no.
bool parse_bool(std::string_view text, bool& out);

// Exactly 64 hexadecimal digits.
bool parse_key32(std::string_view text, std::array<std::uint8_t, 32>& out);

// Calls `apply(key, rest)` for every line that holds a setting; the first
// error stops, prefixed with "line N: ".
Result<void, std::string> for_each_setting(
    std::string_view text, const std::function<Result<void, std::string>(std::string_view, std::string_view)>& apply);

}  // namespace kestrune::tools::script_lines
