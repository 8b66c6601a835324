#include "kestrune-core/service/password.hpp"

#include <cstdint>

#include "kestrune-core/text/text.hpp"
#include "kestrune-core/text/utf8.hpp"
#include "platform/random.hpp"

namespace kestrune::core::service {
namespace {

// The largest multiple of the alphabet's size that a byte holds (8 x 31):
// bytes from here up would favour the first characters, so they are drawn again.
constexpr unsigned kRejectFrom = 256 / kOneTimeAlphabet.size() * kOneTimeAlphabet.size();

char draw_character(platform::RandomSource& random) {
  for (;;) {
    std::uint8_t b = 0;
    random.fill({&b, 1});
    if (b < kRejectFrom) return kOneTimeAlphabet[b % kOneTimeAlphabet.size()];
  }
}

}  // namespace

std::string generate_password() { return generate_password(platform::os_random()); }

std::string generate_password(platform::RandomSource& random) {
  std::string out;
  out.reserve(kOneTimeLength + 1);
  for (std::size_t i = 0; i < kOneTimeLength; ++i) {
    if (i == kOneTimeLength / 2) out += '-';
    out += draw_character(random);
  }
  return out;
}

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
