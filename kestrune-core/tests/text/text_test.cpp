#include <gtest/gtest.h>

#include <string>

#include "kestrune-core/text/text.hpp"

namespace kestrune::core::text {
namespace {

TEST(Text, Utf8Validation) {
  struct Case {
    std::string_view s;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
      {"\xFF", false},
      {"\xC0\x80", false},           // overlong NUL
      {"\xE0\x9F\xBF", false},       // overlong
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"a\xE2\x82", false},          // truncated
      {"\x80", false},               // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.valid) << c.s;
}

TEST(Text, InvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid text is unchanged
      {"Fran\xE7ois", "Fran" + r + "ois"},                         // Latin-1
      {"\xE9t\xE9", r + "t" + r},
      {"\xFF\xFE", r + r},
      {"a\xE2\x82", "a" + r},                     // truncated: one for the whole part
      {"a\xE2\x82z", "a" + r + "z"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"\xC0\x80", r + r},                         // overlong: no lead takes 0x80
      {"\xE0\x9F\xBF", r + r + r},
      {"\xED\xA0\x80", r + r + r},                 // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\x80\x80", r + r},                         // lone continuations
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << debug_quote(c.in);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
  EXPECT_EQ(to_lower("\xC3\x89\xE2\x82"), "\xC3\xA9" + r);
}

TEST(Text, CountAndCutByScalar) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  EXPECT_EQ(scalar_count(s), 4u);
  EXPECT_EQ(cut_scalars(s, 0), "");
  EXPECT_EQ(cut_scalars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_scalars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalars(s, 4), s);
  EXPECT_EQ(cut_scalars(s, 99), s);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  // NBSP, ideographic space, line separator, NEL: White_Space. Zero-width space is not.
  EXPECT_EQ(trim("\xC2\xA0 \t\n\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85\r"), "x y");
  EXPECT_EQ(trim("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim_end("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, AsciiCaseOnlyComparison) {
  EXPECT_TRUE(ascii_iequals("KeStRuNe:", "kestrune:"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("av1", "av1 "));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit but are no letters
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
}

TEST(Text, FullLowerCaseMapping) {
  EXPECT_EQ(to_lower("ABC Def"), "abc def");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                     // İ becomes i + combining dot
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ: final sigma
  EXPECT_EQ(to_lower("\xE1\xBA\x9E"), "\xC3\x9F");                  // ẞ
  EXPECT_EQ(to_lower("I"), "i");                                    // no Turkish dotless i
  EXPECT_EQ(to_lower("A\xFF"), "a\xEF\xBF\xBD");
  const std::string long_text(1000, 'Q');
  EXPECT_EQ(to_lower(long_text), std::string(1000, 'q'));
}

TEST(Text, DebugQuote) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote(std::string("a\"b\\c\nd\re\tf\0g", 13)), "\"a\\\"b\\\\c\\nd\\re\\tf\\0g\"");
  EXPECT_EQ(debug_quote("\x01\x1f\x7f"), "\"\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(debug_quote("\xC3\xA9 \xF0\x9F\x98\x80 '"), "\"\xC3\xA9 \xF0\x9F\x98\x80 '\"");
  EXPECT_EQ(debug_quote("\xE2\x80\x8B\xC2\xA0"), "\"\\u{200b}\\u{a0}\"");
  EXPECT_EQ(debug_quote("\xFF"), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kestrune::core::text
