/*
 * Cuts script text into lines and hands each key, with the trimmed rest of its line, to a callback
 * that picks a value reader for it. The keys and rests are views into the caller's text, so that
 * text has to outlive them. Program arguments are turned into the same line form, so that one
 * parser can take both a file and the flags.
 */
#include "tools/script_lines/script_lines.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/bytes.hpp"

namespace kestrune::tools::script_lines {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  s = trim(s);
  const auto cut = s.find_first_of(" \t");
  if (cut == std::string_view::npos) return {s, {}};
  return {s.substr(0, cut), trim(s.substr(cut))};
}

bool parse_bool(std::string_view text, bool& out) {
  if (text == "true" || text == "1" || text == "yes") {
    out = true;
    return true;
  }
  if (text == "false" || text == "0" || text == "no") {
    out = false;
    return true;
  }
  return false;
}

Result<void, std::string> read_flag(std::string_view key, std::string_view rest, bool& field) {
  const auto [first, after] = split_word(rest);
  // A key without a value gives an empty first word, which parse_bool rejects, so it ends in the
  // same error.
  if (!parse_bool(first, field) || !after.empty()) return err("`" + std::string(key) + "` needs true or false");
  return {};
}

bool parse_key32(std::string_view text, std::array<std::uint8_t, 32>& out) {
  Bytes b;
  // The size test on the bytes keeps the copy within the 32 of `out`, which stays untouched on
  // failure.
  if (text.size() != 64 || !from_hex(text, b) || b.size() != 32) return false;
  std::copy(b.begin(), b.end(), out.begin());
  return true;
}

Result<void, std::string> for_each_setting(
    std::string_view text, const std::function<Result<void, std::string>(std::string_view, std::string_view)>& apply) {
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the text.
    ++line_no;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto [key, rest] = split_word(line);
    if (key.empty()) continue;
    auto applied = apply(key, rest);
    if (!applied) return err("line " + std::to_string(line_no) + ": " + applied.error());
  }
  return {};
}

std::string flag_line(const std::vector<std::string>& args, std::size_t& i) {
  std::string line = args[i].substr(2);
  // From i = 0, "--user" "x" "7" "--port" gives "user x 7" and leaves i at 2, so a caller's ++i
  // lands on "--port".
  while (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
    std::string word = args[++i];
    if (const auto eq = word.find('='); eq != std::string::npos && word.find_first_of(" \t") != std::string::npos)
      word = word.substr(0, eq + 1) + "\"" + word.substr(eq + 1) + "\"";
    line += " " + word;
  }
  return line;
}

Result<std::string, std::string> read_script_file(const std::string& file) {
  std::ifstream in(file);
  if (!in) return err("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrune::tools::script_lines
