/*
 * Pins down which spellings the two number parsers take and how text is split at white space,
 * using tables of input and expected result. Each test walks its table in one loop and prints the
 * input on a mismatch, so a failing row names itself. An empty optional means the parser must
 * refuse the text, which keeps a refusal apart from a parsed zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kestrune-core/text/numbers.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::text {
namespace {

// The limit is hit on the last digit: for ...616 the running value 1844674407370955161 times ten
// plus 6 is one more than 64 bits hold.
TEST(DecimalU64, DigitsWithAnOptionalPlusThatFit) {
  struct Case {
    std::string_view s;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+256", 256},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},  // one past
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"5ms", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_u64(c.s), c.want) << std::string(c.s);
}

// A magnitude out of a float's range is no error: it becomes infinity or zero with its sign, even
// when the exponent itself would overflow an integer. A zero mantissa stays zero whatever its
// exponent.
TEST(DecimalF32, TheDecimalFormsAndTheWords) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view s;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"0", 0.0f},
      {"1.5", 1.5f},
      {"+0.25", 0.25f},
      {"-3", -3.0f},
      {"1.", 1.0f},
      {".5", 0.5f},
      {"1e3", 1000.0f},
      {"2.5E-1", 0.25f},
      {"1e+2", 100.0f},
      {"0.1", 0.1f},  // rounded to the nearest float
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", inf},
      {"-1e39", -inf},
      {"1e999999999999999999999", inf},
      {"1e-60", 0.0f},
      {"0e999999", 0.0f},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
      {"infinit", std::nullopt},
      {"1f", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_f32(c.s), c.want) << std::string(c.s);
  // NaN is unequal to itself, so a table row could never pass.
  const auto nan = parse_decimal_f32("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // -0.0f == 0.0f, so only signbit notices a lost sign.
  EXPECT_TRUE(std::signbit(*parse_decimal_f32("-1e-60")));
}

TEST(Text, SplitAtWhiteSpace) {
  struct Case {
    std::string_view s;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"  32 32\t0.5\n\r1  AAAA  ", {"32", "32", "0.5", "1", "AAAA"}},
      {"a\xE3\x80\x80" "b\xC2\xA0" "c", {"a", "b", "c"}},  // ideographic and no-break spaces
      {"a\xFF b", {"a\xFF", "b"}},                         // a stray byte stays in its piece
      {"\xE2\x80\x8B" "x", {"\xE2\x80\x8B" "x"}},            // zero-width space is no White_Space
  };
  // Comparing whole vectors checks the number and order of the pieces too.
  for (const Case& c : cases) EXPECT_EQ(split_white_space(c.s), c.want) << std::string(c.s);
}

}  // namespace
}  // namespace kestrune::core::text
