/*
 * Tests Result with its KR_TRY propagation, then the hex and Base64 codecs, including the
 * malformed input that the decoders must refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune {
namespace {

Result<int, std::string> half(int v) {
  if (v % 2) return err(std::string("odd"));
  return v / 2;
}

Result<int, std::string> quarter(int v) {
  // KR_TRY declares the variable from the value, or returns the error from quarter at once.
  KR_TRY(int h, half(v));
  KR_TRY(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 passes the first halving and fails on 3 in the second; an input of 3 already fails in the
  // first.
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(3).error(), "odd");
  Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  Result<void, std::string> e = err(std::string("x"));
  EXPECT_EQ(e.error(), "x");
}

TEST(Result, ValueOnErrorIsFatal) {
  EXPECT_DEATH((void)half(1).value(), "Result::value on an error");
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  Bytes b;
  ASSERT_TRUE(from_hex("00ffA0", b));
  EXPECT_EQ(b, (Bytes{0x00, 0xff, 0xa0}));
  EXPECT_EQ(to_hex(b), "00ffa0");
  // An odd number of digits leaves half a byte over.
  EXPECT_FALSE(from_hex("abc", b));
  EXPECT_FALSE(from_hex("zz", b));
  EXPECT_EQ(b, (Bytes{0x00, 0xff, 0xa0}));  // untouched on failure
}

// RFC 4648's test vectors, and what a strict reader refuses.
TEST(Base64, VectorsAndStrictReading) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(to_base64(as_bytes(plain)), coded);
    Bytes back;
    ASSERT_TRUE(from_base64(coded, back)) << coded;
    EXPECT_EQ(as_text(back), plain);
  }
  const Bytes all = [] {
    Bytes b;
    // 256 bytes are 85 groups of three and one byte over, so this also covers padding.
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  Bytes back;
  ASSERT_TRUE(from_base64(to_base64(all), back));
  EXPECT_EQ(back, all);
  // Padding bits must be zero: in "Zh==" the h is 33 (100001), whose low four bits belong to no
  // byte.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "=Zm9"}) {
    EXPECT_FALSE(from_base64(bad, back)) << bad;
  }
}

}  // namespace
}  // namespace kestrune
