/*
 * Arithmetic modulo p = 2^255 - 19 on five limbs, where limb i weighs 2^(51i). Results of the
 * arithmetic are carried but not fully reduced, so a limb may slightly exceed 51 bits and one
 * element may have several forms. Only to_bytes yields the unique form, and equal compares through
 * it.
 */
#include "kestrune-core/crypto/field25519.hpp"

#include "common/byte_order.hpp"

namespace kestrune::core::crypto::field25519 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask51 = (u64{1} << 51) - 1;

// 4p limb by limb, so a subtraction of a reduced value never goes below zero.
constexpr u64 k4P0 = 4 * ((u64{1} << 51) - 19);
constexpr u64 k4Pi = 4 * ((u64{1} << 51) - 1);

// p - 2 and (p - 1) / 2, little-endian.
constexpr FeBytes kPMinus2 = {0xEB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
constexpr FeBytes kHalfPMinus1 = {0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F};

// One pass; the carry out of the top limb weighs 2^255, which is 19 modulo p, so it returns to
// limb 0 times 19. That can leave limb 0 just over 51 bits.
void carry(Fe& a) {
  auto& h = a.v;
  u64 c = h[0] >> 51;
  h[0] &= kMask51;
  h[1] += c;
  c = h[1] >> 51;
  h[1] &= kMask51;
  h[2] += c;
  c = h[2] >> 51;
  h[2] &= kMask51;
  h[3] += c;
  c = h[3] >> 51;
  h[3] &= kMask51;
  h[4] += c;
  c = h[4] >> 51;
  h[4] &= kMask51;
  h[0] += c * 19;
}

// Carries the 128-bit columns of mul; the second carry out of limb 0 goes into limb 1 and stops
// there.
Fe reduce_wide(const std::array<u128, 5>& r) {
  Fe out;
  auto& h = out.v;
  u128 t = r[0];
  h[0] = static_cast<u64>(t) & kMask51;
  t = r[1] + (t >> 51);
  h[1] = static_cast<u64>(t) & kMask51;
  t = r[2] + (t >> 51);
  h[2] = static_cast<u64>(t) & kMask51;
  t = r[3] + (t >> 51);
  h[3] = static_cast<u64>(t) & kMask51;
  t = r[4] + (t >> 51);
  h[4] = static_cast<u64>(t) & kMask51;
  u128 c = (t >> 51) * 19 + h[0];
  h[0] = static_cast<u64>(c) & kMask51;
  h[1] += static_cast<u64>(c >> 51);
  return out;
}

}  // namespace

Fe from_u32(std::uint32_t x) {
  Fe f;
  f.v[0] = x;
  return f;
}

// Limb i starts at bit 51i: bit 51 is byte 6, shift 3. The last load starts at byte 24, shift 12,
// because eight bytes from 25 would pass the end. Bit 255 is dropped, and values from p upward are
// accepted unreduced.
Fe from_bytes(const FeBytes& in) {
  Fe f;
  f.v[0] = load_le<u64>(in.data()) & kMask51;
  f.v[1] = (load_le<u64>(in.data() + 6) >> 3) & kMask51;
  f.v[2] = (load_le<u64>(in.data() + 12) >> 6) & kMask51;
  f.v[3] = (load_le<u64>(in.data() + 19) >> 1) & kMask51;
  f.v[4] = (load_le<u64>(in.data() + 24) >> 12) & kMask51;
  return f;
}

FeBytes to_bytes(const Fe& a) {
  Fe t = a;
  carry(t);
  // The second pass settles the excess the first may leave in limb 0; the test for q needs the
  // value below 2^255.
  carry(t);
  auto& h = t.v;
  // q = 1 exactly when the value is p or more.
  u64 q = (h[0] + 19) >> 51;
  q = (h[1] + q) >> 51;
  q = (h[2] + q) >> 51;
  q = (h[3] + q) >> 51;
  q = (h[4] + q) >> 51;
  // Adding 19 and dropping bit 255 below subtracts p; for the value p itself, q is 1 and the
  // result is 0.
  h[0] += 19 * q;
  u64 c = h[0] >> 51;
  h[0] &= kMask51;
  h[1] += c;
  c = h[1] >> 51;
  h[1] &= kMask51;
  h[2] += c;
  c = h[2] >> 51;
  h[2] &= kMask51;
  h[3] += c;
  c = h[3] >> 51;
  h[3] &= kMask51;
  h[4] += c;
  h[4] &= kMask51;

  FeBytes out{};
  store_le<u64>(out.data(), h[0] | (h[1] << 51));
  store_le<u64>(out.data() + 8, (h[1] >> 13) | (h[2] << 38));
  store_le<u64>(out.data() + 16, (h[2] >> 26) | (h[3] << 25));
  store_le<u64>(out.data() + 24, (h[3] >> 39) | (h[4] << 12));
  return out;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  Fe r;
  // Limbs of b must not exceed those of 4p, or the unsigned difference wraps.
  r.v[0] = a.v[0] + k4P0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4Pi - b.v[i];
  carry(r);
  return r;
}

Fe neg(const Fe& a) { return sub(Fe{}, a); }

Fe mul(const Fe& a, const Fe& b) {
  const auto& x = a.v;
  const auto& y = b.v;
  // Products whose limb indices sum to 5 or more wrap around times 19: x[1] * y[4] weighs 2^255
  // and lands in column 0.
  const u64 y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  auto m = [](u64 p, u64 q) { return static_cast<u128>(p) * q; };
  std::array<u128, 5> r{
      m(x[0], y[0]) + m(x[1], y4) + m(x[2], y3) + m(x[3], y2) + m(x[4], y1),
      m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4) + m(x[3], y3) + m(x[4], y2),
      m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4) + m(x[4], y3),
      m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4),
      m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0]),
  };
  return reduce_wide(r);
}

Fe square(const Fe& a) { return mul(a, a); }

// Square-and-multiply from the top bit: exponent 5 (101) gives a, a^2, then a^4 * a. The branch
// follows the exponent's bits, so timing depends on it.
Fe pow(const Fe& a, const FeBytes& exponent) {
  Fe r = from_u32(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = square(r);
    if ((exponent[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// By Fermat, a^(p-2) is the inverse; zero yields zero.
Fe invert(const Fe& a) { return pow(a, kPMinus2); }

// Gives 1 for a nonzero square, p - 1 for a non-square and 0 for zero.
Fe legendre(const Fe& a) { return pow(a, kHalfPMinus1); }

std::uint32_t equal(const Fe& a, const Fe& b) {
  auto x = to_bytes(a);
  auto y = to_bytes(b);
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < x.size(); ++i) diff |= static_cast<std::uint32_t>(x[i] ^ y[i]);
  // diff is 0..255: (diff - 1) >> 31 is 1 only for 0.
  return (diff - 1) >> 31;
}

// Returns b when the low bit of choose is 1, else a, through an all-ones or zero mask instead of a
// branch.
Fe select(const Fe& a, const Fe& b, std::uint32_t choose) {
  const u64 mask = u64{0} - static_cast<u64>(choose & 1);
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] ^ (mask & (a.v[i] ^ b.v[i]));
  return r;
}

}  // namespace kestrune::core::crypto::field25519
