#pragma once
// Integers in byte buffers. Little-endian is the order of the binary layouts we
// build by hand (driver requests, reports); big-endian (network order) is the
// order of the wire's headers (RTP, tunnel frames, session messages, nonces).

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace kestrune {

template <class U>
  requires std::is_integral_v<U>
void store_le(std::uint8_t* out, U value) {
  const auto v = static_cast<std::make_unsigned_t<U>>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <class U>
  requires std::is_integral_v<U>
U load_le(const std::uint8_t* in) {
  std::make_unsigned_t<U> v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    v = static_cast<std::make_unsigned_t<U>>(v | static_cast<std::make_unsigned_t<U>>(in[i]) << (8 * i));
  }
  return static_cast<U>(v);
}

template <class U>
  requires std::is_integral_v<U>
void store_be(std::uint8_t* out, U value) {
  const auto v = static_cast<std::make_unsigned_t<U>>(value);
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
}

template <class U>
  requires std::is_integral_v<U>
U load_be(const std::uint8_t* in) {
  std::make_unsigned_t<U> v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    v = static_cast<std::make_unsigned_t<U>>(v << 8 | static_cast<std::make_unsigned_t<U>>(in[i]));
  }
  return static_cast<U>(v);
}

// The same at an offset into a buffer.
template <class U>
  requires std::is_integral_v<U>
void store_le(std::span<std::uint8_t> out, std::size_t offset, U value) {
  store_le(out.data() + offset, value);
}

template <class U>
  requires std::is_integral_v<U>
U load_le(std::span<const std::uint8_t> in, std::size_t offset) {
  return load_le<U>(in.data() + offset);
}

template <class U>
  requires std::is_integral_v<U>
void store_be(std::span<std::uint8_t> out, std::size_t offset, U value) {
  store_be(out.data() + offset, value);
}

template <class U>
  requires std::is_integral_v<U>
U load_be(std::span<const std::uint8_t> in, std::size_t offset) {
  return load_be<U>(in.data() + offset);
}

// Appended at the end of a growing buffer.
template <class U>
  requires std::is_integral_v<U>
void append_le(std::vector<std::uint8_t>& out, U value) {
  out.resize(out.size() + sizeof(U));
  store_le(out.data() + out.size() - sizeof(U), value);
}

template <class U>
  requires std::is_integral_v<U>
void append_be(std::vector<std::uint8_t>& out, U value) {
  out.resize(out.size() + sizeof(U));
  store_be(out.data() + out.size() - sizeof(U), value);
}

}  // namespace kestrune
