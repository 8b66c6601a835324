#include "kestrune-core/service/password.hpp"

#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"

namespace kestrune::core::service {

std::string normalize_password(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t len = text::utf8_sequence_length(p, end);
    // An invalid byte goes on alone; the lower-casing turns it into U+FFFD.
    const std::size_t n = len == 0 ? 1 : len;
    const std::string_view one(reinterpret_cast<const char*>(p), n);
    const char32_t c = len == 0 ? U'\uFFFD' : text::utf8_decode_valid(p, len);
    p += n;
    if (c == U'-' || text::is_white_space(c)) continue;
    // One character at a time: its own mapping, without the context rules of
    // casing whole words (a final sigma stays sigma).
    out += text::to_lower(one);
  }
  return out;
}

}  // namespace kestrune::core::service
