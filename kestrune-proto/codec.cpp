/*
 * Formats decode errors as text and checks strings for well-formed UTF-8. Wire<std::string>::read
 * runs valid_utf8 on the borrowed view before copying it, so a refused string leaves its target
 * unassigned.
 */
#include "kestrune-proto/codec.hpp"

namespace kestrune::proto {

namespace {
constexpr std::string_view kUnexpectedEnd = "unexpected end of input";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 in a string";
constexpr std::string_view kInvalidBool = "invalid value for a bool: ";
constexpr std::string_view kInvalidOptionTag = "invalid tag for an optional value: ";
}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return std::string(kUnexpectedEnd);
    case Kind::InvalidUtf8:
      return std::string(kInvalidUtf8);
    case Kind::InvalidBool:
      return std::string(kInvalidBool) + std::to_string(byte);
    case Kind::InvalidOptionTag:
      return std::string(kInvalidOptionTag) + std::to_string(byte);
    case Kind::InvalidValue: {
      std::string out(kInvalidValuePrefix);
      out += "integer `";
      out += std::to_string(index);
      out += "`, expected ";
      // SocketAddr sets its own text, so index 2 there ends in "expected `V4` or `V6`" instead of
      // a count.
      if (!expected.empty()) {
        out += expected;
      } else {
        out += kVariantIndexExpected;
        out += std::to_string(variants);
      }
      return out;
    }
  }
  return std::string(kUnexpectedEnd);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteView s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 80..9F would encode values below U+0800, and ED A0..BF the surrogates from U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must precede the reads below, which index up to s[i + len - 1]; i < n keeps the subtraction
    // from wrapping.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace kestrune::proto
