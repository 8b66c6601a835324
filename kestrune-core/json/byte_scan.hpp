#pragma once
// Eight bytes of a string at a time: the reader and the writer both skip runs
// that need no escaping this way.

#include <cstdint>
#include <cstring>

namespace kestrune::core::json::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Non-zero when one of the eight bytes is a quote, a backslash or a control
// byte: the bytes a JSON string escapes.
inline std::uint64_t escapes8(std::uint64_t v) {
  const std::uint64_t lt20 = (v - kOnes * 0x20) & ~v & kHighs;
  return has_zero_byte(v ^ (kOnes * '"')) | has_zero_byte(v ^ (kOnes * '\\')) | lt20;
}

// Non-zero when one of the eight bytes is not ASCII.
inline std::uint64_t non_ascii8(std::uint64_t v) { return v & kHighs; }

// Eight ASCII bytes without a quote, backslash or control byte: a plain run.
inline bool plain8(const char* p) {
  const std::uint64_t v = load8(p);
  return (escapes8(v) | non_ascii8(v)) == 0;
}

}  // namespace kestrune::core::json::detail
