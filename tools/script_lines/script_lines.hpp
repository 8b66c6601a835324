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
#include <vector>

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

// A setting's single value: a number, or a boolean; the error names the key.
template <class U>
Result<void, std::string> read_number(std::string_view key, std::string_view rest, U& field) {
  const auto [first, after] = split_word(rest);
  if (!parse_uint(first, field) || !after.empty()) return err("`" + std::string(key) + "` needs a number");
  return {};
}
Result<void, std::string> read_flag(std::string_view key, std::string_view rest, bool& field);

// Calls `apply(key, rest)` for every line that holds a setting; the first
// error stops, prefixed with "line N: ".
Result<void, std::string> for_each_setting(
    std::string_view text, const std::function<Result<void, std::string>(std::string_view, std::string_view)>& apply);

// A program flag "--key value..." as a script line: the key and the
// arguments after it up to the next "--"; `i` moves to the last one taken.
// An argument with blanks that holds "=" (name=Ada Lovelace) gets its value
// quoted, so the line keeps it as one word.
std::string flag_line(const std::vector<std::string>& args, std::size_t& i);

Result<std::string, std::string> read_script_file(const std::string& file);

// A program's script: the lines of its script file, when it names one, then
// those of its flags on top; the errors name the file or the flags.
template <class Script, class Parse>
Result<Script, std::string> program_script(const std::string& file, const std::string& flag_lines, Parse parse) {
  Script script;
  if (!file.empty()) {
    KR_TRY(const std::string text, read_script_file(file));
    auto parsed = parse(text, script);
    if (!parsed) return err(file + ": " + parsed.error());
    script = std::move(parsed).value();
  }
  auto parsed = parse(flag_lines, script);
  if (!parsed) return err("flags: " + parsed.error());
  return std::move(parsed).value();
}

}  // namespace kestrune::tools::script_lines
