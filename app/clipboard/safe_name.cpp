/*
 * Reduces a name supplied as text to a single path component, and derives a shorter form of it for
 * showing. safe_name repairs the encoding, keeps what follows the last separator, drops characters
 * by code point, guards device names and trailing dots or spaces, and applies the byte limit last.
 * display_name starts from that result, so what the user reads comes from the filtered name and
 * not from the raw input.
 */
#include "app/clipboard/pull.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"

// The name filters alone, without the folder work, so a fuzzer can build them.
namespace kestrune::app::clipboard::pull {

namespace {

// Besides control characters and the colon, this covers the marks that steer text direction: with
// U+202E inside, a name can be displayed in a different order than it is stored.
bool is_dropped(char32_t c) {
  return c < 0x20 || c == U':' || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Windows reserves these names in either letter case, so the comparison is made in ASCII upper
// case. "com1" matches, while "COM0" fails the digit range and "COM10" the length.
bool is_device_stem(std::string_view stem) {
  std::string up(stem);
  for (auto& ch : up) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), up) != plain.end()) return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[max] exists because s is longer than max. If "abc" is followed by a two-byte character and
  // max is 4, s[4] is a continuation byte, so n steps back to 3 and "abc" remains.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string strip_trailing_dots_spaces(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

std::string shorten(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  const auto dot = name.rfind('.');
  std::string_view ext;
  // The measured length includes the dot. A dot at position 0 starts no extension, so the stem is
  // never empty here.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension) {
    ext = std::string_view(name).substr(dot);
  }
  const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  // The cut can expose a new dot or space at the end, hence the second strip. The subtraction is
  // unsigned and needs kMaxKeptExtension to be no larger than kMaxNameBytes.
  std::string out = strip_trailing_dots_spaces(cut_bytes(stem, kMaxNameBytes - ext.size()));
  if (out.empty()) out.push_back('_');
  out += ext;
  return out;
}

}  // namespace

std::string safe_name(std::string_view name) {
  // Names come as text; any bytes that are not UTF-8 become U+FFFD first.
  const std::string valid = core::text::to_valid_utf8(name);
  std::string_view last = valid;
  if (const auto sep = last.find_last_of("/\\"); sep != std::string_view::npos) last = last.substr(sep + 1);
  last = core::text::trim(last);

  std::string kept;
  kept.reserve(last.size());
  const auto* p = reinterpret_cast<const unsigned char*>(last.data());
  const auto* end = p + last.size();
  // Decoding without checks relies on the repair above; cutting after an ASCII separator cannot
  // split a character.
  while (p < end) {
    const std::size_t len = core::text::utf8_sequence_length(p, end);
    const char32_t c = core::text::utf8_decode_valid(p, len);
    if (!is_dropped(c)) kept.append(reinterpret_cast<const char*>(p), len);
    p += len;
  }
  if (kept.empty() || kept == "." || kept == "..") return "file";

  const std::string s = strip_trailing_dots_spaces(kept);
  // The stem ends at the first dot, so "nul.tar.gz" is tested as "nul" and becomes "_nul.tar.gz".
  const std::string_view stem = std::string_view(s).substr(0, s.find('.'));
  std::string out;
  if (!stem.empty() && is_device_stem(stem)) {
    out = "_" + s;
  } else if (s.size() == kept.size()) {
    out = std::move(kept);
  } else {
    // A name that lost trailing characters is marked with an underscore: "a." becomes "_a", and
    // "..." becomes "_".
    out = "_" + s;
  }
  return shorten(std::move(out));
}

std::string display_name(std::string_view name) {
  std::string safe = safe_name(name);
  if (core::text::scalar_count(safe) <= kDisplayScalars) return safe;
  // One scalar is left free for the ellipsis, so the result stays within kDisplayScalars.
  std::string out(core::text::cut_scalars(safe, kDisplayScalars - 1));
  out += "\u2026";
  return out;
}
}  // namespace kestrune::app::clipboard::pull
