/*
 * Checks the text the JSON writer produces for floats, strings, the three styles and a reused
 * writer. Where the exact form matters the expected text is spelled out; elsewhere output is
 * compared with a second formatting path, read back, or set beside a fresh writer's output. The
 * random generators have fixed seeds, so a failing value turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/json/writer.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::json {
namespace {

TEST(JsonWriter, ShortestFloatForms) {
  struct Case {
    double v;
    std::string_view text;
  };
  // The layout changes between 0.00001 and 1e-6 at the small end and between 1e15 and 1e16 at the
  // large end. Whole numbers keep a ".0", and NaN and the infinities become null because JSON has
  // no form for them.
  const Case cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},        {1.0, "1.0"},          {-1.0, "-1.0"},
      {0.1, "0.1"},         {1.5, "1.5"},          {1920.0, "1920.0"},    {123456.789, "123456.789"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"}, {0.000001, "1e-6"},     {1e-7, "1e-7"},        {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.v), c.text) << c.v;
  // A float gets the shortest digits that identify it among floats. Widening it first, as in the
  // last check, brings out the digits of the nearest double instead.
  EXPECT_EQ(to_text(0.1f), "0.1");
  EXPECT_EQ(to_text(16777216.0f), "16777216.0");
  EXPECT_EQ(to_text(1e-10f), "1e-10");
  EXPECT_EQ(to_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(to_text(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Values of few decimals take a quicker way than to_chars; the text must
// be the same as to_chars' shortest form gives, at the edges of that way
// (the 2^50 bound, 17 decimals, the powers of ten the layout switches at)
// and for values of every kind around them.
TEST(JsonWriter, TheQuickWayForFewDecimalsWritesWhatToCharsWrites) {
  // Shortest forms such as -2.2250738585072014e-308 take about two dozen characters, so 64 bytes
  // leaves ample room.
  const auto general = [](double v) {
    char buf[64];
    return std::string(buf, json::detail::write_double_general(buf, v));
  };
  const auto quick = [](double v) {
    char buf[64];
    return std::string(buf, json::write_double(buf, v));
  };
  std::vector<double> values = {0.4321, 0.8765, 0.1, 0.2, 0.3, 0.30000000000000004, 1.0 / 3, 2.0 / 3, 1920, 1080,
                                59.94, 29.97, 0.5, 0.25, 0.125, 1e-5, 1e-6, 1.5e-6, 0.00001234, 123456.789, 1e15,
                                1e16, 1e17, 9007199254740991.0, 9007199254740993.0, 1125899906842623.0,
                                1125899906842624.0, 1125899906842625.0, 0x1p50, 0x1p50 - 0.5, 0x1p49 + 0.25,
                                112589990684262.4, 11258999068426.24, 0.1 + 0.2, 1e-17, 1.2345678901234567e-3,
                                99999999999999.99, 0.9999999999999999, 4.35, 2.675, 1.005, 5e-324, 1e300};
  std::mt19937_64 gen(71);
  // n / 10^k for every k the quick way tries, n from one digit to 53 bits.
  for (int k = 0; k <= 18; ++k) {
    for (int bits = 1; bits <= 53; ++bits) {
      for (int i = 0; i < 40; ++i) {
        // Shifting keeps the top bits of the random word, so n lies between 0 and 2^bits - 1. With
        // at most 53 bits the conversion to double is exact. For small widths n is often 0, which
        // the checking loop skips.
        const auto n = static_cast<double>(gen() >> (64 - bits));
        values.push_back(n / std::pow(10.0, k));
      }
    }
  }
  // Around each 2^50 / 10^k bound, a few steps either side.
  for (int k = 0; k <= 17; ++k) {
    // For k = 2 the bound is 11258999068426.24. Stepping with nextafter reaches the neighbouring
    // doubles themselves, where a wrong comparison at the bound would show.
    const double bound = 0x1p50 / std::pow(10.0, k);
    double below = bound;
    double above = bound;
    for (int i = 0; i < 8; ++i) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1e300);
      values.push_back(below);
      values.push_back(above);
    }
    values.push_back(bound);
  }
  // Any double at all.
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t b = gen();
    double d;
    // Copying the bytes turns a random 64-bit pattern into a double without breaking the aliasing
    // rules, and reaches subnormals and extreme exponents.
    std::memcpy(&d, &b, sizeof d);
    if (std::isfinite(d) && d != 0) values.push_back(d);
  }
  std::size_t checked = 0;
  for (const double v : values) {
    for (const double signed_v : {v, -v}) {
      if (!std::isfinite(signed_v) || signed_v == 0) continue;
      // On failure the value is printed in hexadecimal, which shows it exactly and does not depend
      // on the decimal formatting under test.
      ASSERT_EQ(quick(signed_v), general(signed_v)) << std::hexfloat << signed_v;
      ++checked;
    }
  }
  // Guards against a loop that skips nearly everything and still passes. About 40,000 values come
  // from the n / 10^k loops and nearly 200,000 from random patterns; with both signs that makes
  // roughly 480,000 checks.
  EXPECT_GT(checked, 400000u);
}

TEST(JsonWriter, FloatsReadBackExactly) {
  std::mt19937_64 gen(12345);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = gen();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = to_text(d);
    auto back = from_text<double>(text);
    ASSERT_TRUE(back.ok()) << text;
    // Comparing bytes is stricter than ==, which would treat 0.0 and -0.0 as equal.
    ASSERT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << text;

    // The low half of the same random word serves as a float pattern, so one draw tests both
    // widths.
    const auto fbits = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (!std::isfinite(f)) continue;
    const std::string ftext = to_text(f);
    auto fback = from_text<float>(ftext);
    ASSERT_TRUE(fback.ok()) << ftext;
    ASSERT_EQ(std::memcmp(&*fback, &f, sizeof f), 0) << ftext;
  }
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(to_text(std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80")),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\"");
  // Built by count, because a string made from the literal "\0" would stop at the terminator and
  // be empty.
  EXPECT_EQ(to_text(std::string(1, '\0')), "\"\\u0000\"");
  const std::string long_text = std::string(40, 'x') + "\n" + std::string(40, 'y');
  EXPECT_EQ(to_text(long_text), "\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\"");
  // Every written string reads back to itself.
  std::string all;
  for (int c = 1; c < 128; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(from_text<std::string>(to_text(all)).value(), all);
}

TEST(JsonWriter, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Around and inside the eight-byte runs the writer copies whole.
  const std::string texts[] = {
      "Fran\xE7ois",
      "\xE9",
      std::string(13, 'x') + "\xE9" + std::string(9, 'y'),
      std::string(8, 'x') + "\xF0\x9F\x98" + "\n" + std::string(8, 'y'),
      "ok \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xFF\xFE\\\"",
      "\xED\xA0\x80\xC0\xAF",
  };
  for (const std::string& t : texts) {
    const std::string valid = text::to_valid_utf8(t);
    // Makes sure the sample really is invalid; with valid text the comparisons below would prove
    // nothing.
    ASSERT_NE(valid, t);
    // The same text as the valid one, in values and keys alike, and it reads back.
    EXPECT_EQ(to_text(t), to_text(valid)) << text::debug_quote(t);
    std::string quoted;
    append_quoted(quoted, t);
    EXPECT_EQ(quoted, to_text(valid));
    Writer w;
    w.begin_object();
    w.key(t);
    w.string(t);
    w.end_object();
    auto back = Value::parse(w.str());
    ASSERT_TRUE(back.ok()) << text::debug_quote(std::string(w.str()));
    EXPECT_EQ(from_text<std::string>(to_text(t)).value(), valid);
  }
  EXPECT_EQ(to_text(std::string("Fran\xE7ois")), "\"Fran" + r + "ois\"");
}

TEST(JsonWriter, ThreeForms) {
  auto v = Value::parse(R"({"b":1,"a":{"d":[],"c":{}},"aa":[{"z":-1,"y":2.5},"s"],"B":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_text(), R"({"b":1,"a":{"d":[],"c":{}},"aa":[{"z":-1,"y":2.5},"s"],"B":null})");
  // Keys are sorted at every depth, while array elements stay in place. Upper case comes first
  // because 'B' is 0x42 and 'a' is 0x61, and "a" precedes "aa" as its prefix.
  EXPECT_EQ(v->to_text(Style::SortedKeys), R"({"B":null,"a":{"c":{},"d":[]},"aa":[{"y":2.5,"z":-1},"s"],"b":1})");
  // Nesting indents by two spaces, and empty arrays and objects stay on one line.
  EXPECT_EQ(v->to_text(Style::Pretty),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": {\n"
            "    \"d\": [],\n"
            "    \"c\": {}\n"
            "  },\n"
            "  \"aa\": [\n"
            "    {\n"
            "      \"z\": -1,\n"
            "      \"y\": 2.5\n"
            "    },\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"B\": null\n"
            "}");
}

TEST(JsonWriter, SortsKeysByBytes) {
  Writer w(Style::SortedKeys);
  w.begin_object();
  // The byte 0xC3 must sort after 'z' (0x7A). Compared as signed chars it would be negative and
  // come first.
  w.key("\xC3\xA9");
  w.unsigned_integer(1);
  w.key("z");
  w.unsigned_integer(2);
  w.key("a\"");
  w.unsigned_integer(3);
  w.key("a");
  w.unsigned_integer(4);
  w.end_object();
  EXPECT_EQ(w.str(), "{\"a\":4,\"a\\\"\":3,\"z\":2,\"\xC3\xA9\":1}");
}

// A cleared writer writes the next value as a fresh one would, whatever it
// was in the middle of, and keeps its grown buffer.
TEST(JsonWriter, AClearedWriterStartsAfresh) {
  for (Style style : {Style::Compact, Style::SortedKeys, Style::Pretty}) {
    SCOPED_TRACE(static_cast<int>(style));
    Writer w(style);
    w.begin_object();
    w.key("long");
    // Long enough to outgrow the starting buffer, so the capacity check after clear() can tell a
    // kept buffer from a new one.
    w.string(std::string(500, 'x'));
    w.key("open");
    w.begin_array();
    // The array and the object around it are left open on purpose: clear() has to drop the nesting
    // state as well as the text.
    w.unsigned_integer(1);
    const std::size_t grown = w.capacity();
    w.clear();
    EXPECT_EQ(w.str(), "");
    EXPECT_EQ(w.capacity(), grown);
    Writer fresh(style);
    for (Writer* x : {&w, &fresh}) {
      x->begin_object();
      // "b" comes before "a" so that the SortedKeys round has something to reorder after the
      // clear.
      x->key("b");
      x->boolean(true);
      x->key("a");
      x->null_value();
      x->end_object();
    }
    EXPECT_EQ(w.str(), fresh.str());
  }
}

TEST(JsonWriter, StartsWithA128ByteBuffer) {
  Writer w;
  EXPECT_EQ(w.capacity(), Writer::kInitialCapacity);
}

}  // namespace
}  // namespace kestrune::core::json
