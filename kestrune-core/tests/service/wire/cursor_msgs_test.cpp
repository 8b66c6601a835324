/*
 * Pins the JSON of the cursor and rumble messages: which values survive a write and a read, the
 * exact text written, and what a read refuses. Most of the care goes to floats, whose text must
 * give the same float back and whose range has to be kept. Image data travels as an array of byte
 * values, not as base64 text.
 */
#include "kestrune-core/service/wire/cursor_msgs.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/tests/service/wire/record_test_support.hpp"

#include <limits>
#include <string>

namespace kestrune::core::service::wire {
namespace {

using testing::read_error;
using testing::read_ok;

const Bytes kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};

TEST(CursorMsgs, RoundTrips) {
  // The comparison is exact, so the text needs enough digits to recover each float. 1e-38 lies
  // below the smallest normal float and 3.4e38 just under the largest.
  const CursorPos positions[] = {{0, 0}, {1, 1}, {0.1f, 0.333333343f}, {1e-38f, 3.4e38f}};
  for (const CursorPos& p : positions) EXPECT_EQ(read_ok<CursorPos>(json::to_text(p)), p);
  const CursorShape shapes[] = {{32, 32, 4, 5, kPngSignature, 1.5f}, {}, {1, 1, 0, 0, {0, 255}, 0.1f}};
  for (const CursorShape& s : shapes) EXPECT_EQ(read_ok<CursorShape>(json::to_text(s)), s);
  EXPECT_EQ(read_ok<Rumble>(json::to_text(Rumble{3, 255, 0})), (Rumble{3, 255, 0}));
}

TEST(CursorMsgs, WrittenForms) {
  EXPECT_EQ(json::to_text(CursorShape{2, 3, 0, 1, kPngSignature, 0}),
            R"({"w":2,"h":3,"hot_x":0,"hot_y":1,"rgba_png":[137,80,78,71,13,10,26,10],"scale":0.0})");
  // The digits are the shortest that identify the float: 0.1f widened to a double would print as
  // 0.10000000149. A whole number keeps its ".0".
  EXPECT_EQ(json::to_text(CursorPos{0.1f, 1}), R"({"x":0.1,"y":1.0})");
  EXPECT_EQ(json::to_text(Rumble{0, 0, 0}), R"({"slot":0,"large":0,"small":0})");
  // JSON has no infinity, so it is written as null, and a read refuses null for a coordinate. Such
  // a position does not survive the round trip.
  const std::string inf = json::to_text(CursorPos{std::numeric_limits<float>::infinity(), 0.5f});
  EXPECT_EQ(inf, R"({"x":null,"y":0.5})");
  EXPECT_FALSE(read_error<CursorPos>(inf).empty());
}

TEST(CursorMsgs, Reads) {
  EXPECT_EQ(read_ok<CursorPos>(R"({"x":1,"y":0})"), (CursorPos{1.0f, 0.0f}));
  EXPECT_EQ(read_ok<CursorPos>("[0.25,0.5]"), (CursorPos{0.25f, 0.5f}));
  // scale may be left out and then reads as 0; in the array form it is the sixth and last element.
  EXPECT_EQ(read_ok<CursorShape>(R"({"w":1,"h":2,"hot_x":3,"hot_y":4,"rgba_png":[]})"), (CursorShape{1, 2, 3, 4, {}, 0}));
  EXPECT_EQ(read_ok<CursorShape>("[1,2,3,4,[9]]"), (CursorShape{1, 2, 3, 4, {9}, 0}));
  EXPECT_EQ(read_ok<Rumble>(R"({"slot":0,"large":0,"small":0})"), (Rumble{0, 0, 0}));
}

TEST(CursorMsgs, RefusedReads) {
  const std::string length(json::msg::kInvalidLength);
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string error;
  };
  // An error inside an object is prefixed with the field name, as in "`x`: ", while the array form
  // gives the bare message. The byte fields refuse 256, -1 and 1.5 instead of wrapping or rounding
  // them.
  const Case cases[] = {
      {&read_error<CursorShape>, "[1,2,3,4]",
       length + "4, expected struct variant DataMsgWire::CursorShape with 6 elements"},
      {&read_error<CursorPos>, "[1]", length + "1, expected struct variant DataMsgWire::CursorPos with 2 elements"},
      // Beyond the float range: refused, never read as infinity (and written back as null).
      {&read_error<CursorPos>, R"({"x":1e39,"y":0})", "`x`: " + std::string(json::msg::kNumberOutOfRange)},
      {&read_error<CursorShape>, "[1,2,3,4,[],-3.5e38]", std::string(json::msg::kNumberOutOfRange)},
      {&read_error<Rumble>, "[1,2]", length + "2, expected struct variant DataMsgWire::Rumble with 3 elements"},
      {&read_error<CursorShape>, R"({"w":1,"h":2,"hot_x":3,"hot_y":4,"rgba_png":"iVBORw0KGgo="})", ""},
      {&read_error<CursorShape>, R"({"w":1,"h":2,"hot_x":3,"hot_y":4,"rgba_png":[256]})", ""},
      {&read_error<CursorShape>, R"({"w":-1,"h":2,"hot_x":3,"hot_y":4,"rgba_png":[]})", ""},
      {&read_error<CursorPos>, R"({"x":null,"y":0})", ""},
      {&read_error<CursorPos>, R"({"x":"0.5","y":0})", ""},
      {&read_error<Rumble>, R"({"slot":0,"large":256,"small":0})", ""},
      {&read_error<Rumble>, R"({"slot":0,"large":-1,"small":0})", ""},
      {&read_error<Rumble>, R"({"slot":0,"large":1.5,"small":0})", ""},
      {&read_error<Rumble>, R"({"slot":0,"large":1})", ""},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    EXPECT_FALSE(got.empty()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrune::core::service::wire
