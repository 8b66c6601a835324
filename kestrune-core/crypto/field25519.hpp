#pragma once
// Arithmetic modulo p = 2^255 - 19 in constant time: no branch and no memory
// access depends on the values, only on public exponents.

#include <array>
#include <cstdint>

namespace kestrune::core::crypto::field25519 {

// Five limbs of 51 bits; every operation returns limbs below 2^52.
struct Fe {
  std::array<std::uint64_t, 5> v{};
};

using FeBytes = std::array<std::uint8_t, 32>;

Fe from_u32(std::uint32_t x);
// Little-endian; bit 255 is ignored, values from p up to 2^255 - 1 are reduced.
Fe from_bytes(const FeBytes& in);
// The canonical little-endian encoding (fully reduced below p).
FeBytes to_bytes(const Fe& a);

Fe add(const Fe& a, const Fe& b);
Fe sub(const Fe& a, const Fe& b);
Fe neg(const Fe& a);
Fe mul(const Fe& a, const Fe& b);
Fe square(const Fe& a);
// a^e for a public exponent given little-endian.
Fe pow(const Fe& a, const FeBytes& exponent);
// a^(p-2): the inverse of a, and 0 for 0.
Fe invert(const Fe& a);
// a^((p-1)/2): 1 for a nonzero square, p-1 for a non-square, 0 for 0.
Fe legendre(const Fe& a);
// 1 when a and b are the same field element, else 0.
std::uint32_t equal(const Fe& a, const Fe& b);
// b when choose is 1, a when it is 0.
Fe select(const Fe& a, const Fe& b, std::uint32_t choose);

}  // namespace kestrune::core::crypto::field25519
