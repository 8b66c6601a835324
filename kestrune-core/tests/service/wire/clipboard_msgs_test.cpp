/*
 * Pins the JSON form of the clipboard messages. The first tests write and read the records on
 * their own, as an object with named keys or as an array in field order, and check the defaults
 * and the error texts. The last test goes through DataMsg, where the same values sit under a key
 * that names the variant.
 */
#include "kestrune-core/service/wire/clipboard_msgs.hpp"

#include "kestrune-core/service/wire/data_msg.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/tests/service/wire/record_test_support.hpp"

#include <string>

namespace kestrune::core::service::wire {
namespace {

using testing::read_error;
using testing::read_ok;

TEST(ClipboardMsgs, RoundTrips) {
  // Names come back byte for byte, even with a path, a control character or a text direction mark
  // in them; reading does not alter them. The literals are split after the escapes because a
  // following b or e would be taken as another hex digit.
  const ClipOffer offers[] = {
      ClipOffer{},
      ClipOffer{3, std::string(kClipKindFiles), 2, 18446744073709551615ull,
                {"../../x", std::string("a\x01" "b", 3), "\xE2\x80\xAE" "exe.txt"}, "", true},
      ClipOffer{1, std::string(kClipKindText), 1, 5, {}, "hello\n\"world\"", false},
  };
  for (const ClipOffer& o : offers) EXPECT_EQ(read_ok<ClipOffer>(json::to_text(o)), o);
  EXPECT_EQ(read_ok<ClipGet>(json::to_text(ClipGet{1, 2, 3})), (ClipGet{1, 2, 3}));
  EXPECT_EQ(read_ok<ClipDone>(json::to_text(ClipDone{1, false, "disk full"})), (ClipDone{1, false, "disk full"}));
}

TEST(ClipboardMsgs, WrittenForms) {
  EXPECT_EQ(json::to_text(ClipDone{1, true, ""}), R"({"clip":1,"ok":true,"error":""})");
  EXPECT_EQ(json::to_text(ClipOffer{5, "image", 0, 0, {}, "", false}),
            R"({"clip":5,"kind":"image","count":0,"total":0,"names":[],"text":"","paste":false})");
  EXPECT_EQ(json::to_text(ClipGet{1, 0, 9}), R"({"clip":1,"index":0,"xfer":9})");
}

TEST(ClipboardMsgs, Defaults) {
  EXPECT_EQ(read_ok<ClipOffer>(R"({"clip": 3, "kind": "files"})"), (ClipOffer{3, "files", 0, 0, {}, "", false}));
  // In the array form fields go by position, so only trailing ones can be left out: two elements
  // set clip and kind, five reach as far as names.
  EXPECT_EQ(read_ok<ClipOffer>(R"([5, "image"])"), (ClipOffer{5, "image", 0, 0, {}, "", false}));
  EXPECT_EQ(read_ok<ClipOffer>(R"([5,"files",1,2,["n"]])"), (ClipOffer{5, "files", 1, 2, {"n"}, "", false}));
  EXPECT_EQ(read_ok<ClipDone>(R"({"clip": 1, "ok": true})"), (ClipDone{1, true, ""}));
  EXPECT_EQ(read_ok<ClipDone>("[1,false]"), (ClipDone{1, false, ""}));
  // The largest 64-bit value must arrive exactly; a detour through a double would round it to
  // 2^64.
  EXPECT_EQ(read_ok<ClipOffer>(R"({"clip":1,"kind":"text","total":18446744073709551615})").total,
            18446744073709551615ull);
}

TEST(ClipboardMsgs, RefusedReads) {
  const std::string missing(json::msg::kMissingField);
  const std::string length(json::msg::kInvalidLength);
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string error;  // empty: any error
  };
  // The length errors name the full field count even where fewer elements are enough: "[5]" is
  // told of 7, though [5, "image"] reads. The numeric cases go one past the range: 4294967296 is
  // 2^32 for clip, 18446744073709551616 is 2^64 for total. Null does not stand for a missing text,
  // nor 1 for true.
  const Case cases[] = {
      {&read_error<ClipOffer>, R"({"kind": "text"})", missing + "`clip`"},
      {&read_error<ClipOffer>, R"({"clip": 1})", missing + "`kind`"},
      {&read_error<ClipGet>, R"({"clip": 1, "index": 0})", missing + "`xfer`"},
      {&read_error<ClipDone>, R"({"clip": 1})", missing + "`ok`"},
      {&read_error<ClipOffer>, "[5]", length + "1, expected struct variant DataMsgWire::ClipOffer with 7 elements"},
      {&read_error<ClipGet>, "[1,2]", length + "2, expected struct variant DataMsgWire::ClipGet with 3 elements"},
      {&read_error<ClipDone>, "[1]", length + "1, expected struct variant DataMsgWire::ClipDone with 3 elements"},
      {&read_error<ClipOffer>, R"({"clip": 1, "kind": "text", "text": null})", ""},
      {&read_error<ClipOffer>, R"({"clip": -1, "kind": "text"})", ""},
      {&read_error<ClipOffer>, R"({"clip": 1.5, "kind": "text"})", ""},
      {&read_error<ClipOffer>, R"({"clip": 4294967296, "kind": "text"})", ""},
      {&read_error<ClipOffer>, R"({"clip": 1, "kind": "text", "total": 18446744073709551616})", ""},
      {&read_error<ClipOffer>, R"({"clip": 1, "kind": "text", "names": "a"})", ""},
      {&read_error<ClipOffer>, R"({"clip": 1, "kind": "text", "paste": 1})", ""},
      {&read_error<ClipOffer>, R"({"clip": 1, "clip": 2, "kind": "text"})",
       std::string(json::msg::kDuplicateField) + "`clip`"},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    EXPECT_FALSE(got.empty()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

TEST(ClipboardMsgs, SingleValueVariants) {
  auto read = [](std::string_view text) { return DataMsg::from_json_text(text); };
  ASSERT_TRUE(read(R"({"Clipboard":"a\u0000b"})").ok());
  // The explicit length 3 keeps the zero byte and the b after it; built from the literal alone,
  // the string would end at "a".
  EXPECT_TRUE(read(R"({"Clipboard":"a\u0000b"})").value() == DataMsg(Clipboard{std::string("a\0b", 3)}));
  EXPECT_TRUE(read(R"({"ClipWatch":false})").value() == DataMsg(ClipWatch{false}));
  // A variant's name without a value is refused, as is a flag given as a number or a string. The
  // short offer array shows that a record's own checks still hold inside the envelope.
  for (std::string_view bad : {R"({"Clipboard":null})", R"("Clipboard")", R"({"ClipWatch":1})", R"("ClipWatch")",
                               R"({"ClipWatch":"true"})", R"({"ClipOffer":[5]})"}) {
    EXPECT_FALSE(read(bad).ok()) << bad;
  }
  auto offer = read(R"({"ClipOffer": [5, "image"]})");
  ASSERT_TRUE(offer.ok());
  EXPECT_TRUE(offer.value() == DataMsg(ClipOffer{5, "image", 0, 0, {}, "", false}));
  json::Writer w;
  // The writer is given the bare record, and the "ClipDone" key around it comes from write_json.
  ASSERT_TRUE(DataMsg::write_json(w, ClipDone{1, true, ""}).ok());
  EXPECT_EQ(w.str(), R"({"ClipDone":{"clip":1,"ok":true,"error":""}})");
}

}  // namespace
}  // namespace kestrune::core::service::wire
