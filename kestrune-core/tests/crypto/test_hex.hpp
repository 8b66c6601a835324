/*
 * Turns hex literals into byte vectors and fixed-size arrays for tests, reporting bad input as a
 * non-fatal test failure.
 */
#pragma once
// Hex literals for known-answer tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "common/bytes.hpp"

namespace kestrune::test {

inline Bytes hex(std::string_view s) {
  Bytes b;
  EXPECT_TRUE(from_hex(s, b)) << s;
  return b;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view s) {
  Bytes b = hex(s);
  EXPECT_EQ(b.size(), N) << s;
  std::array<std::uint8_t, N> a{};
  // A literal of the wrong length is copied only as far as both sides reach.
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a{};
  a.fill(v);
  return a;
}

}  // namespace kestrune::test
