#pragma once
// Integers in byte buffers: little-endian for the layouts we build by hand
// (driver requests, reports), big-endian for network headers (RTP, parity).

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kestrune {

template <class U>
  requires std::is_integral_v<U>
void store_le(std::span<std::uint8_t> out, std::size_t offset, U value) {
  const auto v = static_cast<std::make_unsigned_t<U>>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i) out[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class U>
  requires std::is_integral_v<U>
U load_le(std::span<const std::uint8_t> in, std::size_t offset) {
  std::make_unsigned_t<U> v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    v = static_cast<std::make_unsigned_t<U>>(v | static_cast<std::make_unsigned_t<U>>(in[offset + i]) << (8 * i));
  }
  return static_cast<U>(v);
}

template <class U>
  requires std::is_integral_v<U>
void store_be(std::span<std::uint8_t> out, std::size_t offset, U value) {
  const auto v = static_cast<std::make_unsigned_t<U>>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i)
    out[offset + i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
}

template <class U>
  requires std::is_integral_v<U>
U load_be(std::span<const std::uint8_t> in, std::size_t offset) {
  std::make_unsigned_t<U> v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    v = static_cast<std::make_unsigned_t<U>>(v << 8 | static_cast<std::make_unsigned_t<U>>(in[offset + i]));
  }
  return static_cast<U>(v);
}

}  // namespace kestrune
