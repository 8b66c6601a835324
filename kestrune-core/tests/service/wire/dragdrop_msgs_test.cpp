/*
 * Checks the drag and drop records as JSON text: what is written, what a reader fills in when keys
 * are absent, and what it refuses. Most tests use the record reader directly through read_ok and
 * read_error, and the last one sends the records through a whole Message. The optional fields come
 * last in each record, which is why a short array is readable as long as only those are missing.
 * The tests share no state and can run in any order.
 */
#include "kestrune-core/service/wire/dragdrop_msgs.hpp"

#include "kestrune-core/service/wire/message.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/tests/service/wire/record_test_support.hpp"

#include <limits>
#include <string>

namespace kestrune::core::service::wire {
namespace {

using testing::read_error;
using testing::read_ok;

TEST(DragDropMsgs, RoundTrips) {
  // Uses the largest 64-bit total, a tiny double and one just below 1, which come back equal only
  // if numbers are written with full precision. The explicit length of 5 counts the bytes of the
  // control sequence.
  const DropFiles drops[] = {
      DropFiles{1, 0.5, 0.999999999, 2, 18446744073709551615ull, {"../../x", std::string("\x01\x1b[2J", 5)}},
      DropFiles{},
      DropFiles{7, 1e-300, 0.1, 0, 0, {}},
  };
  for (const DropFiles& d : drops) EXPECT_EQ(read_ok<DropFiles>(json::to_text(d)), d);
  const DragOffer offers[] = {
      DragOffer{9, 4, 2, 100, {"dir", "../../file"}, {true, false}},
      empty_drag_offer(3),
  };
  for (const DragOffer& o : offers) EXPECT_EQ(read_ok<DragOffer>(json::to_text(o)), o);
  EXPECT_EQ(read_ok<DragOut>(json::to_text(DragOut{4294967295u})), DragOut{4294967295u});
  EXPECT_EQ(read_ok<DragEnd>(json::to_text(DragEnd{1, true, true})), (DragEnd{1, true, true}));
}

TEST(DragDropMsgs, WrittenForms) {
  // A whole double keeps its decimal point, so 0 is written as 0.0, while integer fields have
  // none.
  EXPECT_EQ(json::to_text(DropFiles{1, 0.5, 0, 1, 3, {"a"}}),
            R"({"clip":1,"x":0.5,"y":0.0,"count":1,"total":3,"names":["a"]})");
  EXPECT_EQ(json::to_text(empty_drag_offer(9)),
            R"({"seq":9,"clip":0,"count":0,"total":0,"names":[],"folders":[]})");
  EXPECT_EQ(json::to_text(DragEnd{2, false, true}), R"({"seq":2,"dropped":false,"release":true})");
  // Not finite: null, which a reader refuses.
  const std::string nan_text = json::to_text(DropFiles{1, std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, {}});
  EXPECT_EQ(nan_text, R"({"clip":1,"x":null,"y":0.0,"count":0,"total":0,"names":[]})");
  EXPECT_FALSE(read_error<DropFiles>(nan_text).empty());
}

TEST(DragDropMsgs, Defaults) {
  // Only names may be absent in DropFiles. In DragOffer all fields after clip may be, so [9,0]
  // equals the empty offer with seq 9.
  EXPECT_EQ(read_ok<DropFiles>(R"({"clip":1,"x":0,"y":1,"count":2,"total":3})"), (DropFiles{1, 0, 1, 2, 3, {}}));
  EXPECT_EQ(read_ok<DropFiles>("[1,0.25,0.75,2,3]"), (DropFiles{1, 0.25, 0.75, 2, 3, {}}));
  EXPECT_EQ(read_ok<DragOffer>(R"({"seq":9,"clip":0})"), empty_drag_offer(9));
  EXPECT_EQ(read_ok<DragOffer>("[9,0]"), empty_drag_offer(9));
  EXPECT_EQ(read_ok<DragEnd>(R"({"seq":1,"dropped":true})"), (DragEnd{1, true, false}));
  EXPECT_EQ(read_ok<DragEnd>("[1,false]"), (DragEnd{1, false, false}));
  // Reading does not compare the two lists.
  EXPECT_EQ(read_ok<DragOffer>(R"({"seq":1,"clip":2,"names":["a","b"],"folders":[true]})").folders,
            std::vector<bool>{true});
}

TEST(DragDropMsgs, RefusedReads) {
  const std::string missing(json::msg::kMissingField);
  const std::string length(json::msg::kInvalidLength);
  struct Case {
    // A plain function pointer lets one table hold rows for different record types.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string error;
  };
  // A short array reports how many values were read before a required one was missing: [1,0,0,2]
  // ends before total and gives 4. The expected count includes the optional fields, hence 6
  // elements for DropFiles. Rows with an empty error must fail, with no wording pinned.
  const Case cases[] = {
      {&read_error<DropFiles>, R"({"clip":1,"x":0,"y":1,"count":2})", missing + "`total`"},
      {&read_error<DropFiles>, "[1,0,0,2]", length + "4, expected struct variant DataMsgWire::DropFiles with 6 elements"},
      {&read_error<DragOffer>, R"({"seq":9})", missing + "`clip`"},
      {&read_error<DragOffer>, "[9]", length + "1, expected struct variant DataMsgWire::DragOffer with 6 elements"},
      {&read_error<DragEnd>, R"({"seq":1,"release":true})", missing + "`dropped`"},
      {&read_error<DragOut>, "{}", missing + "`seq`"},
      {&read_error<DragOut>, "[]", length + "0, expected struct variant DataMsgWire::DragOut with 1 element"},
      {&read_error<DragOffer>, R"({"seq":1,"clip":2,"folders":[1]})", ""},
      {&read_error<DragOffer>, R"({"seq":1,"clip":2,"folders":"true"})", ""},
      {&read_error<DropFiles>, R"({"clip":1,"x":"0.5","y":0,"count":0,"total":0})", ""},
  };
  for (const Case& c : cases) {
    const std::string got = c.read(c.text);
    EXPECT_FALSE(got.empty()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

TEST(DragDropMsgs, OfferWithoutNamesStartsNoDrag) {
  // The names decide, not the count: this offer claims one item but lists none, so there is
  // nothing to drag.
  EXPECT_FALSE(drag_offer_has_items(read_ok<DragOffer>(R"({"seq":9,"clip":4,"count":1,"total":1})")));
  EXPECT_TRUE(drag_offer_has_items(DragOffer{9, 4, 1, 1, {"a"}, {false}}));
}

TEST(DragDropMsgs, DroppedAndDraggedNamesCrossASessionUnchanged) {
  // The length of 4 keeps the zero byte inside the second name; built from the literal alone, the
  // string would end after the a. The last name is U+202E, which reverses the display direction of
  // text.
  const std::vector<std::string> names = {"../../x", std::string("a\x00\x01\x1f", 4), "C:\\Windows\\x", "\xE2\x80\xAE"};
  const DataMsg drop = DropFiles{4, 0.25, 0.75, 4, 9, names};
  const DataMsg offer = DragOffer{2, 5, 4, 9, names, {false, true, false, false}};
  // Compares whole messages, so the folder flags and totals are checked along with the names.
  for (const DataMsg& sent : {drop, offer}) {
    auto back = Message::decode(Message::encode_data(sent));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_TRUE(std::get<Message::Data>(back->value).msg == sent);
  }
}

}  // namespace
}  // namespace kestrune::core::service::wire
