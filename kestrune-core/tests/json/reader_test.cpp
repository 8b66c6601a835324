/*
 * Checks the JSON reader itself: nesting limits, number and string syntax, error places and
 * behaviour on damaged input. Some tests go through from_text or Value::parse, others drive a
 * Reader by hand: begin_array or begin_object first, then array_next or object_next before each
 * value, and finish at the end. Those calls return false on an error, while the end of a container
 * is told by `more`. The last test edits valid texts at random and demands either a proper error
 * or a value that survives writing and reading again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <string>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/reader.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::core::json {
namespace {

// Makes arrays inside each other, for example `[[[]]]` for 3, so `depth` is exactly the number of
// levels spent.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

template <class T>
std::string error_of(std::string_view text, std::size_t budget = kDefaultDepth) {
  // `budget` is the number of levels the text may open; leaving it out tests the default limit.
  auto r = from_text<T>(text, budget);
  return r.ok() ? "" : r.error().message;
}

TEST(JsonReader, NestingBudget) {
  // The limit is inclusive: with the default budget 128 levels read and the 129th fails, just as 3
  // read and 4 fail with a budget of 3.
  EXPECT_EQ(error_of<Value>(nested(128)), "");
  EXPECT_EQ(error_of<Value>(nested(129)), msg::kRecursionLimit);
  EXPECT_EQ(error_of<Value>(nested(3), 3), "");
  EXPECT_EQ(error_of<Value>(nested(4), 3), msg::kRecursionLimit);
  // Skipped values spend the same budget as read ones.
  struct Rec {
    int a = 0;
  };
  // The enclosing object spends one level itself, so 127 arrays inside it reach 128 exactly; the
  // second text holds 128 and goes one over.
  const std::string skipped = "{\"x\":" + nested(127) + ",\"a\":1}";
  Reader ok(skipped);
  ASSERT_TRUE(ok.begin_object());
  std::string_view key;
  bool more = false;
  // object_next has to come before skip_value, as it reads the key and leaves the reader standing
  // at the value.
  ASSERT_TRUE(ok.object_next(key, more));
  EXPECT_TRUE(ok.skip_value());
  const std::string too_deep = "{\"x\":" + nested(128) + "}";
  Reader bad(too_deep);
  ASSERT_TRUE(bad.begin_object());
  ASSERT_TRUE(bad.object_next(key, more));
  EXPECT_FALSE(bad.skip_value());
  EXPECT_EQ(bad.error().message, msg::kRecursionLimit);
}

TEST(JsonReader, UnbudgetedCaptureChecksSyntaxAtAnyDepth) {
  const std::string deep = nested(5000);
  Reader r(deep);
  std::string_view raw;
  // With `false` the capture does not spend the nesting budget, so 5000 levels pass where 129
  // would otherwise fail. The depth left is the full default afterwards, so later values lose
  // nothing.
  ASSERT_TRUE(r.capture_value(raw, false));
  EXPECT_EQ(raw.size(), deep.size());
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(r.depth_left(), kDefaultDepth);

  // The brackets balance: 3000 open, one closes in "1,]" and 2999 follow. The comma before the
  // innermost closing bracket is thus the only fault, and it must be found at that depth.
  const std::string broken = std::string(3000, '[') + "1,]" + std::string(2999, ']');
  Reader b(broken);
  EXPECT_FALSE(b.capture_value(raw, false));
  EXPECT_EQ(b.error().message, msg::kTrailingComma);
}

TEST(JsonReader, IntegerRanges) {
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(from_text<std::int64_t>("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(from_text<std::int8_t>("-128").value(), -128);
  struct Case {
    std::string_view text;
    std::string message;
  };
  const auto type = [](std::string_view what) { return std::string(msg::kInvalidType) + std::string(what); };
  const auto value = [](std::string_view what) { return std::string(msg::kInvalidValue) + std::string(what); };
  // An integer too large for 64 bits is carried as floating point, so 2^64 fails as a wrong type
  // and not as a value out of range. 9223372036854775808 still fits an unsigned 64-bit integer, so
  // for i64 it stays an integer and fails as a wrong value.
  EXPECT_EQ(error_of<std::uint64_t>("18446744073709551616"),
            type("floating point `1.8446744073709552e19`, expected u64"));
  EXPECT_EQ(error_of<std::int64_t>("-9223372036854775809"),
            type("floating point `-9.223372036854776e18`, expected i64"));
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"), value("integer `9223372036854775808`, expected i64"));
  EXPECT_EQ(error_of<std::uint32_t>("1920.0"), type("floating point `1920.0`, expected u32"));
  EXPECT_EQ(error_of<std::uint32_t>("1e3"), type("floating point `1000.0`, expected u32"));
  EXPECT_EQ(error_of<std::uint32_t>("4294967296"), value("integer `4294967296`, expected u32"));
  EXPECT_EQ(error_of<std::int32_t>("-2147483649"), value("integer `-2147483649`, expected i32"));
  EXPECT_EQ(error_of<std::int8_t>("128"), value("integer `128`, expected i8"));
  // Minus zero is read as floating point, as an integer could not keep its sign; it is therefore
  // refused for an integer type although its value is 0.
  EXPECT_EQ(error_of<std::uint16_t>("-0"), type("floating point `-0.0`, expected u16"));
  EXPECT_EQ(error_of<std::uint16_t>("true"), type("boolean `true`, expected u16"));
}

TEST(JsonReader, NumberSyntax) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A number cut off where a digit must follow reports the end of input, as for "1." and "1e+",
  // while a wrong character in that place reports an invalid number, as for "1.e3" and "-a".
  // "0x10" reads as 0 with text left over, hence the trailing characters.
  const Case cases[] = {
      {"01", msg::kInvalidNumber}, {"1.", msg::kEofValue},       {"1.e3", msg::kInvalidNumber},
      {".5", msg::kExpectedValue}, {"+1", msg::kExpectedValue},  {"1e", msg::kEofValue},
      {"1e+", msg::kEofValue},     {"-", msg::kEofValue},        {"-a", msg::kInvalidNumber},
      {"1e400", msg::kNumberOutOfRange}, {"0x10", msg::kTrailingCharacters}, {"1 2", msg::kTrailingCharacters},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<double>(c.text), c.message) << c.text;
  // Too small is not an error: 1e-400 becomes zero, whereas 1e400 in the table is refused as out
  // of range.
  EXPECT_EQ(from_text<double>("1e-400").value(), 0.0);
  EXPECT_EQ(from_text<double>("1").value(), 1.0);
  EXPECT_EQ(from_text<double>("-2.5E-3").value(), -0.0025);
  EXPECT_EQ(from_text<double>("18446744073709551616").value(), 18446744073709551616.0);
  EXPECT_EQ(from_text<float>("0.1").value(), 0.1f);
}

TEST(JsonReader, Strings) {
  // The two halves d83d and de00 join into one character: 0x10000 + 0x3D * 0x400 + 0x200 =
  // 0x1F600, which is F0 9F 98 80 in UTF-8. Encoding each half alone would give invalid UTF-8.
  EXPECT_EQ(from_text<std::string>(R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00x")").value(),
            "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x");
  EXPECT_EQ(from_text<std::string>("\"\xF0\x9F\x98\x80 \x7F \xE2\x82\xAC\"").value(), "\xF0\x9F\x98\x80 \x7F \xE2\x82\xAC");
  // The expected string is built by length, since a literal "\0" would end at its first byte and
  // compare as empty.
  EXPECT_EQ(from_text<std::string>(R"("\u0000")").value(), std::string(1, '\0'));
  // Long plain runs go through the word-at-a-time scan; the escape sits past it.
  const std::string long_text(100, 'a');
  EXPECT_EQ(from_text<std::string>("\"" + long_text + "\\n" + long_text + "\"").value(), long_text + "\n" + long_text);
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"("\ud83d")", msg::kLoneSurrogate},
      {R"("\ud83dx")", msg::kLoneSurrogate},
      {R"("\ud83d\u0041")", msg::kLoneSurrogate},
      {R"("\ude00")", msg::kLoneSurrogate},
      {R"("\u12g4")", msg::kInvalidHexEscape},
      {R"("\u12")", msg::kEofString},
      {R"("\x")", msg::kInvalidEscape},
      {"\"a\x01\"", msg::kControlInString},
      {"\"a\nb\"", msg::kControlInString},
      {"\"\xFF\"", msg::kInvalidUtf8},
      {"\"\xC0\x80\"", msg::kInvalidUtf8},
      {"\"\xED\xA0\x80\"", msg::kInvalidUtf8},
      {"\"\xF4\x90\x80\x80\"", msg::kInvalidUtf8},
      {"\"\xE2\x82\"", msg::kInvalidUtf8},
      {"\"\x80\"", msg::kInvalidUtf8},
      {"\"abc", msg::kEofString},
      {"\"abcdefghijklmnop", msg::kEofString},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<std::string>(c.text), c.message) << c.text;
  // Invalid UTF-8 is refused also inside a value that is skipped.
  struct Rec {};
  EXPECT_EQ(error_of<Value>("{\"a\":[\"\xFF\"]}"), msg::kInvalidUtf8);
}

TEST(JsonReader, LoneSurrogatesReadAsTheReplacementCharacterWhenAsked) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string_view text;
    std::string read;  // with LoneSurrogates::Replace
    bool strict_reads;
  };
  const Case cases[] = {
      {R"("cut \ud83d")", "cut " + fffd, false},
      {R"("\ud83dx")", fffd + "x", false},
      {R"("\ude00")", fffd, false},
      // A high half before another escape: the escape after it is its own character.
      {R"("\ud83d\u0041")", fffd + "A", false},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80", false},
      {R"("\ude00\ud83d")", fffd + fffd, false},
      // A whole pair stays the character it encodes.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
      {R"("\uFFFD")", fffd, true},
  };
  for (const auto& c : cases) {
    auto lenient = Value::parse(c.text, kDefaultDepth, LoneSurrogates::Replace);
    ASSERT_TRUE(lenient.ok()) << c.text << ": " << lenient.error().to_string();
    EXPECT_EQ(*lenient->if_string(), c.read) << c.text;
    // The strict reader still refuses what is not a pair.
    auto strict = Value::parse(c.text);
    EXPECT_EQ(strict.ok(), c.strict_reads) << c.text;
    if (!strict.ok()) {
      EXPECT_EQ(strict.error().message, msg::kLoneSurrogate) << c.text;
    }
  }
  // Keys too, and escapes that are broken for other reasons stay errors.
  auto obj = Value::parse(R"({"k\udc00":"v"})", kDefaultDepth, LoneSurrogates::Replace);
  ASSERT_TRUE(obj.ok());
  EXPECT_TRUE(obj->find("k" + fffd));
  // The high half alone would be replaced, but the escape after it has a `g` among its hex digits,
  // and leniency does not reach that fault.
  auto bad_hex = Value::parse(R"("\ud83d\u12g4")", kDefaultDepth, LoneSurrogates::Replace);
  ASSERT_FALSE(bad_hex.ok());
  EXPECT_EQ(bad_hex.error().message, msg::kInvalidHexEscape);
}

TEST(JsonReader, LiteralsWhitespaceAndStructure) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A literal cut short is an end of input ("tru"), one that goes wrong is an invalid literal
  // ("trux"), and one with a wrong first letter is no value at all ("True"). A comma is a trailing
  // one only after an element, so `[,]` lacks a value and `{,}` a key. Vertical tab does not count
  // as whitespace on either side.
  const Case cases[] = {
      {"tru", msg::kEofValue},           {"trux", msg::kInvalidLiteral},  {"nul", msg::kEofValue},
      {"True", msg::kExpectedValue},     {"\v1", msg::kExpectedValue},    {"1\v", msg::kTrailingCharacters},
      {"[1 2]", msg::kExpectedListCommaOrEnd}, {"{\"a\" 1}", msg::kExpectedColon},
      {"{\"a\":1 \"b\":2}", msg::kExpectedObjectCommaOrEnd}, {"{1:2}", msg::kKeyMustBeString},
      {"{,}", msg::kKeyMustBeString},    {"[,]", msg::kExpectedValue},    {"[1,]", msg::kTrailingComma},
      {"{\"a\":1,}", msg::kTrailingComma}, {"[1", msg::kEofList},          {"{\"a\":1", msg::kEofObject},
      {"{\"a\"", msg::kEofObject},       {"[", msg::kEofList},             {"  ", msg::kEofValue},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Value>(c.text), c.message) << c.text;
  EXPECT_EQ(error_of<Value>(" \t\r\n[ 1 , { \"a\" : [ ] } ] \t\r\n"), "");
}

TEST(JsonReader, PlaceOfErrors) {
  // In the second line two spaces, `"a"`, the colon and a space fill columns 1 to 7, so `x` is at
  // 8. The second text shows that empty lines count and that the column starts again on each line.
  auto r = from_text<Value>("{\n  \"a\": x}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), std::string(msg::kExpectedValue) + " at line 2 column 8");
  r = from_text<Value>("[1]\n\n  z");
  EXPECT_EQ(r.error().to_string(), std::string(msg::kTrailingCharacters) + " at line 3 column 3");
}

TEST(JsonReader, UnescapedStringsAreViewsIntoTheText) {
  const std::string text = R"(["plain","esc\n"])";
  // The views read below point into `text`, so it is a named string that outlives the reader and
  // them.
  Reader r(text);
  ASSERT_TRUE(r.begin_array());
  bool more = false;
  std::string_view s;
  ASSERT_TRUE(r.array_next(more) && more);
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "plain");
  // The pointer has to lie inside the source, which proves that no copy was made. The second
  // string cannot be such a view, since its two characters `\n` become one byte.
  EXPECT_TRUE(s.data() >= text.data() && s.data() < text.data() + text.size());
  ASSERT_TRUE(r.array_next(more) && more);
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "esc\n");
  // The end of the list is a success with `more` false; a false return is kept for errors, so both
  // have to be looked at.
  ASSERT_TRUE(r.array_next(more));
  EXPECT_FALSE(more);
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, ErrorsAreSticky) {
  Reader r("[1,x,2]");
  ASSERT_TRUE(r.begin_array());
  bool more = false;
  Number n;
  ASSERT_TRUE(r.array_next(more));
  ASSERT_TRUE(r.read_number(n));
  ASSERT_TRUE(r.array_next(more));
  EXPECT_FALSE(r.read_number(n));
  // The error is copied, so the comparison below is with the first fault and would notice if
  // array_next or finish replaced it.
  const Error first = r.error();
  EXPECT_FALSE(r.array_next(more));
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.error(), first);
  EXPECT_EQ(first.message, msg::kExpectedValue);
}

}  // namespace
}  // namespace kestrune::core::json

#include <random>

#include "json/test_records.hpp"

namespace kestrune::core::json {
namespace {

// Damaged texts must fail cleanly or read as something that writes and reads
// back the same; the reader never runs past the end of its input.
TEST(JsonReader, DamagedTextsFailCleanly) {
  const std::string seeds[] = {
      R"({"PakeStart":{"ya":[1,2,3],"kind":"link","link":"l\u00e9\ud83d\ude00","x":{"y":[1.5e3,-2,null,true]}}})",
      R"({"relay":"r","relay_keys":{"a":"b"},"node_port":1,"ui_hardware_accel":null,"scale":0.25})",
      R"({"op":"capture_start","width":2,"height":2,"draw_mouse":false,"encoder":"\"q\""})",
  };
  const char alphabet[] = "{}[]\",:\\-+.eE0123456789 \ntfnul\x80\xC3\xFFu";
  // The fixed seed and the generator's standardised sequence give the same edits on each run, so a
  // failing round can be repeated.
  std::mt19937 gen(7);
  for (int round = 0; round < 6000; ++round) {
    std::string text = seeds[round % 3];
    const int edits = 1 + static_cast<int>(gen() % 4);
    for (int e = 0; e < edits; ++e) {
      // The modulo needs a text that is not empty; an erase may remove the last bytes, which is
      // why an empty text is replaced by "{" before the next edit.
      const std::size_t at = gen() % text.size();
      switch (gen() % 3) {
        // `sizeof alphabet` counts the closing zero of the literal, so one is taken off to keep
        // that byte out of the edits.
        case 0: text[at] = alphabet[gen() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + gen() % 3); break;
        default: text.insert(at, 1, alphabet[gen() % (sizeof alphabet - 1)]); break;
      }
      if (text.empty()) text = "{";
    }
    // A copy without spare bytes behind it, so a read past the end shows.
    const std::unique_ptr<char[]> exact(new char[text.size()]);
    // Only the text's own bytes are copied, with no terminating zero, so the view's length is the
    // sole mark of where the input ends.
    std::memcpy(exact.get(), text.data(), text.size());
    const std::string_view view(exact.get(), text.size());
    auto v = from_text<Value>(view);
    if (v.ok()) {
      // The text written need not equal the damaged input, as spacing and number form may differ,
      // so the two parsed values are compared and not the texts.
      auto again = Value::parse(v->to_text());
      ASSERT_TRUE(again.ok()) << text;
      EXPECT_EQ(*again, *v) << text;
    } else {
      EXPECT_FALSE(v.error().message.empty());
      EXPECT_GE(v.error().line, 1u);
    }
    (void)from_text<testing::Message>(view);
    (void)from_text<testing::Settings>(view);
    (void)from_text<testing::Request>(view);
  }
}

}  // namespace
}  // namespace kestrune::core::json
