/*
 * Checks the big-endian and little-endian store, load and append helpers against byte sequences
 * written out by hand, so a matching mistake in a store and its load cannot cancel out. Both the
 * buffer-with-offset and the raw pointer forms are used.
 */
#include "common/byte_order.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kestrune {
namespace {

TEST(ByteOrder, BothOrdersWriteAndReadTheSameBytes) {
  std::array<std::uint8_t, 8> b{};
  store_be(b, 0, std::uint32_t{0x01020304});
  store_le(b, 4, std::uint32_t{0x01020304});
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 4, 3, 2, 1}));
  EXPECT_EQ(load_be<std::uint32_t>(b, 0), 0x01020304u);
  EXPECT_EQ(load_le<std::uint32_t>(b, 4), 0x01020304u);
  // From index 1 the bytes are 2 and 3, so the same pair reads as 0x0203 or 0x0302.
  EXPECT_EQ(load_be<std::uint16_t>(b.data() + 1), 0x0203);
  EXPECT_EQ(load_le<std::uint16_t>(b.data() + 1), 0x0302);

  std::array<std::uint8_t, 8> w{};
  store_be(w.data(), std::uint64_t{0x8899AABBCCDDEEFF});
  EXPECT_EQ(load_be<std::uint64_t>(w.data()), 0x8899AABBCCDDEEFFu);
  EXPECT_EQ(w[0], 0x88);
  EXPECT_EQ(load_le<std::uint64_t>(w.data()), 0xFFEEDDCCBBAA9988u);
}

TEST(ByteOrder, SignedValuesKeepTheirBits) {
  std::array<std::uint8_t, 2> b{};
  // As 16 bits, -2 is 0xFFFE, so the low byte 0xFE comes first here.
  store_le(b, 0, std::int16_t{-2});
  EXPECT_EQ(b, (std::array<std::uint8_t, 2>{0xFE, 0xFF}));
  EXPECT_EQ(load_le<std::int16_t>(b, 0), -2);
  store_be(b, 0, std::int16_t{-2});
  EXPECT_EQ(b, (std::array<std::uint8_t, 2>{0xFF, 0xFE}));
  EXPECT_EQ(load_be<std::int16_t>(b, 0), -2);
}

TEST(ByteOrder, AppendGrowsTheBuffer) {
  std::vector<std::uint8_t> out{9};
  append_be(out, std::uint16_t{0x0102});
  append_le(out, std::uint16_t{0x0102});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 1, 2, 2, 1}));
}

}  // namespace
}  // namespace kestrune
