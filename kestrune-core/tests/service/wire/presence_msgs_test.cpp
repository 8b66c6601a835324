/*
 * Checks the presence messages as JSON by writing them, reading them back and comparing exact
 * text. Drawing messages are read under two sets of rules: the wire readers fill in defaults,
 * while read_annot_msg wants the main fields of a stroke spelled out. The helpers avatar_data_url
 * and cut_stroke are tested on small inputs worked out by hand. The last test sends messages
 * through DataMsg, where the wire rules hold.
 */
#include "kestrune-core/service/wire/presence_msgs.hpp"

#include "kestrune-core/service/wire/data_msg.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/tests/service/wire/record_test_support.hpp"

#include <string>

namespace kestrune::core::service::wire {
namespace {

using testing::read_error;
using testing::read_ok;

TEST(PresenceMsgs, RoundTrips) {
  // The second token holds a non-ASCII letter and a control character, so both must survive the
  // escaping.
  for (const AgentClaim& c : {AgentClaim{""}, AgentClaim{"tok-\u00e9\x01"}}) {
    EXPECT_EQ(read_ok<AgentClaim>(json::to_text(c)), c);
  }
  EXPECT_EQ(read_ok<AgentClaimed>(json::to_text(AgentClaimed{"nope"})), AgentClaimed{"nope"});
  // Covers the largest id, the largest coordinate and a stroke without points. The top byte of the
  // colour comes back unchanged, as the codec does not mask it.
  const AnnotStroke strokes[] = {
      AnnotStroke{1, 0xFF00FF00u, 3, 1, 2, true, 3, {0, 65535, 1, 2}},
      AnnotStroke{4294967295u, 0, 0, 0, 0, false, 0, {}},
  };
  for (const AnnotStroke& s : strokes) EXPECT_EQ(read_ok<AnnotStroke>(json::to_text(s)), s);
  EXPECT_EQ(read_ok<AnnotUndo>(json::to_text(AnnotUndo{7})), AnnotUndo{7});
  EXPECT_EQ(read_ok<AnnotClear>(json::to_text(AnnotClear{9})), AnnotClear{9});
}

// Defaults apply only when reading. `id` of a stroke or undo and `token` of a claim must be
// present, while `upto` of a clear falls back to 0. An array fills fields from the front, so
// [1,255] sets id and color and leaves the rest at their defaults.
TEST(PresenceMsgs, WireDefaults) {
  EXPECT_EQ(read_ok<AgentClaimed>("{}"), AgentClaimed{});
  EXPECT_EQ(read_ok<AgentClaimed>("[]"), AgentClaimed{});
  EXPECT_EQ(read_ok<AnnotStroke>(R"({"id":1})"), (AnnotStroke{1, 0, 0, 0, 0, false, 0, {}}));
  EXPECT_EQ(read_ok<AnnotStroke>("[1,255]"), (AnnotStroke{1, 255, 0, 0, 0, false, 0, {}}));
  EXPECT_EQ(read_ok<AnnotClear>("{}"), AnnotClear{0});
  EXPECT_EQ(json::to_text(AnnotUndo{7}), R"({"id":7})");
  // The writer leaves nothing out: fields at their default value, such as tool and done, are
  // written too.
  EXPECT_EQ(json::to_text(AnnotStroke{1, 2, 3, 0, 0, false, 0, {4, 5}}),
            R"({"id":1,"color":2,"width":3,"tool":0,"chunk":0,"done":false,"chunks":0,"pts":[4,5]})");

  const std::string missing(json::msg::kMissingField);
  EXPECT_EQ(read_error<AnnotStroke>(R"({"color":1})"), missing + "`id`");
  EXPECT_EQ(read_error<AnnotUndo>("{}"), missing + "`id`");
  EXPECT_EQ(read_error<AgentClaim>("{}"), missing + "`token`");
  // Each number is one above the maximum of its field: 65535 for a point or width, 255 for tool.
  // It must be refused, not wrapped round to 0.
  EXPECT_FALSE(read_error<AnnotStroke>(R"({"id":1,"pts":[65536]})").empty());
  EXPECT_FALSE(read_error<AnnotStroke>(R"({"id":1,"width":65536})").empty());
  EXPECT_FALSE(read_error<AnnotStroke>(R"({"id":1,"tool":256})").empty());
}

// Here id, color, width, tool, chunk and pts must all be given, and only done and chunks may be
// left out. Records must be objects, although the wire also takes arrays.
TEST(PresenceMsgs, AnnotMsgFromTheUserInterface) {
  auto ok = [](std::string_view text) {
    auto r = read_annot_msg(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
    // After a failed read this returns a default message, so the test reports the failure and goes
    // on to the other cases.
    return r.ok() ? std::move(r).value() : AnnotMsg{};
  };
  EXPECT_EQ(ok(R"({"AnnotStroke":{"id":1,"color":2,"width":3,"tool":0,"chunk":0,"pts":[1,2]}})"),
            AnnotMsg(AnnotStroke{1, 2, 3, 0, 0, false, 0, {1, 2}}));
  // Key order is free and the unknown key `x` is skipped, whatever it holds.
  EXPECT_EQ(ok(R"({"AnnotStroke":{"pts":[1,2],"chunk":0,"tool":2,"width":3,"color":2,"id":1,"done":true,"chunks":1,"x":[{}]}})"),
            AnnotMsg(AnnotStroke{1, 2, 3, 2, 0, true, 1, {1, 2}}));
  EXPECT_EQ(ok(R"({"AnnotUndo":{"id":7}})"), AnnotMsg(AnnotUndo{7}));
  EXPECT_EQ(ok(R"({"AnnotClear":{"upto":5}})"), AnnotMsg(AnnotClear{5}));
  EXPECT_EQ(ok(R"({"AnnotFade":true})"), AnnotMsg(AnnotFade{true}));
  EXPECT_EQ(ok(R"( {"AnnotFade":false} )"), AnnotMsg(AnnotFade{false}));
  EXPECT_EQ(json::to_text(AnnotMsg(AnnotFade{true})), R"({"AnnotFade":true})");
  EXPECT_EQ(json::to_text(AnnotMsg(AnnotUndo{7})), R"({"AnnotUndo":{"id":7}})");

  const std::string missing(json::msg::kMissingField);
  // The inside of a valid stroke without its braces. A case can add one more key, so the wrong
  // type of `done` is its only fault.
  const std::string full = R"("id":1,"color":2,"width":3,"tool":0,"chunk":0,"pts":[1,2])";
  struct Case {
    std::string text;
    std::string error;  // empty: any error
  };
  const Case refused[] = {
      // Valid on the wire, refused here.
      {R"({"AnnotStroke":{"id":1,"width":3,"tool":0,"chunk":0,"pts":[1,2]}})", missing + "`color`"},
      {R"({"AnnotStroke":{"id":1,"color":2,"tool":0,"chunk":0,"pts":[1,2]}})", missing + "`width`"},
      {R"({"AnnotStroke":{"id":1,"color":2,"width":3,"chunk":0,"pts":[1,2]}})", missing + "`tool`"},
      {R"({"AnnotStroke":{"id":1,"color":2,"width":3,"tool":0,"pts":[1,2]}})", missing + "`chunk`"},
      {R"({"AnnotStroke":{"id":1,"color":2,"width":3,"tool":0,"chunk":0}})", missing + "`pts`"},
      {R"({"AnnotStroke":{"color":2,"width":3,"tool":0,"chunk":0,"pts":[1,2]}})", missing + "`id`"},
      {R"({"AnnotStroke":{"id":1}})", ""},
      {R"({"AnnotStroke":[1,2,3,0,0,false,0,[1,2]]})", ""},
      {R"({"AnnotUndo":[7]})", ""},
      // Types as on the wire.
      {"{\"AnnotStroke\":{" + full + ",\"done\":1}}", ""},
      {R"({"AnnotStroke":{"id":1,"color":"red","width":3,"tool":0,"chunk":0,"pts":[1,2]}})", ""},
      {R"({"AnnotStroke":{"id":1,"color":2,"width":3,"tool":0,"chunk":0,"pts":[1,2],"id":2}})",
       std::string(json::msg::kDuplicateField) + "`id`"},
      {R"({"AnnotFade":1})", ""},
      {R"({"AnnotFade":null})", ""},
      {R"("AnnotFade")", ""},
      {R"({"AnnotUndo":{}})", missing + "`id`"},
      {R"({"AnnotUndo":{"id":7},"AnnotFade":true})", std::string(json::msg::kExpectedOneKey)},
      {R"({"Chat":"hi"})", ""},
      {R"({"annotfade":true})", ""},
      {R"({})", ""},
      {R"({"AnnotFade":true} x)", std::string(json::msg::kTrailingCharacters)},
  };
  for (const Case& c : refused) {
    auto r = read_annot_msg(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    // The message is compared only where the case names one, and error() is read only after a
    // refusal.
    if (!r.ok() && !c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// The leading bytes choose the type: FF D8 FF gives image/jpeg, and the other inputs here give
// image/png, even plain text, a lone FF and no bytes at all. The lengths cover the base64 padding:
// 3 bytes need none, 4 bytes end in "==" and 5 in "=".
TEST(PresenceMsgs, AvatarDataUrl) {
  EXPECT_EQ(avatar_data_url(Bytes{0xFF, 0xD8, 0xFF}), "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(avatar_data_url(Bytes{0x89, 'P', 'N', 'G'}), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(avatar_data_url(as_bytes("hello")), "data:image/png;base64,aGVsbG8=");
  EXPECT_EQ(avatar_data_url(Bytes{0xFF}), "data:image/png;base64,/w==");
  EXPECT_EQ(avatar_data_url(Bytes{}), "data:image/png;base64,");
}

TEST(PresenceMsgs, CuttingAStroke) {
  const AnnotStroke pen{5, 0xFF0000, 4, 0, 0, false, 0, {}};
  std::vector<std::uint16_t> points;
  // Point i is (i, 2i), so a value shows where it came from. The cast is needed because i * 2 is
  // an int, which braces do not narrow to 16 bits.
  for (std::uint16_t i = 0; i < 49; ++i) points.insert(points.end(), {i, static_cast<std::uint16_t>(i * 2)});

  const auto drawing = cut_stroke(pen, points, false);
  // 49 points are 98 values and a piece holds 96, so the second piece gets only the last point,
  // (48, 96).
  ASSERT_EQ(drawing.size(), 2u);
  EXPECT_EQ(drawing[0].pts.size(), 96u);
  EXPECT_EQ(drawing[1].pts, (std::vector<std::uint16_t>{48, 96}));
  EXPECT_EQ(drawing[1].chunk, 1);
  EXPECT_FALSE(drawing[1].done);
  EXPECT_EQ(drawing[1].chunks, 0);

  // On the final cut every piece carries done and the total count, not just the last one, so each
  // piece can tell the receiver how long the stroke is.
  const auto final_pieces = cut_stroke(pen, points, true);
  for (const AnnotStroke& p : final_pieces) {
    EXPECT_TRUE(p.done);
    EXPECT_EQ(p.chunks, 2);
    EXPECT_EQ(p.id, 5u);
    EXPECT_EQ(p.color, 0xFF0000u);
  }

  // An arrow keeps only its first and last point, (0, 0) and (48, 96), so the same 49 points fit
  // in one piece.
  AnnotStroke arrow = pen;
  arrow.tool = static_cast<std::uint8_t>(AnnotTool::Arrow);
  const auto arrow_pieces = cut_stroke(arrow, points, true);
  ASSERT_EQ(arrow_pieces.size(), 1u);
  EXPECT_EQ(arrow_pieces[0].pts, (std::vector<std::uint16_t>{0, 0, 48, 96}));
  EXPECT_EQ(arrow_pieces[0].chunks, 1);

  // 4800 values would fill 50 pieces, but the cut stops at kAnnotMaxPieces. No points give no
  // pieces, even for a final cut.
  std::vector<std::uint16_t> long_stroke(2 * 48 * 50, 1);
  EXPECT_EQ(cut_stroke(pen, long_stroke, true).size(), kAnnotMaxPieces);
  EXPECT_TRUE(cut_stroke(pen, {}, true).empty());
}

TEST(PresenceMsgs, ThroughTheCatalogue) {
  struct Case {
    DataMsg msg;
    std::string_view text;
  };
  // The avatar travels as an array of numbers, not base64. The peer name passes unchanged apart
  // from JSON escaping, so "../" is kept as it is.
  const Case cases[] = {
      {AnnotFade{true}, R"({"AnnotFade":true})"},
      {AnnotUndo{7}, R"({"AnnotUndo":{"id":7}})"},
      {AnnotClear{0}, R"({"AnnotClear":{"upto":0}})"},
      {Avatar{{0xFF, 0xD8}}, R"({"Avatar":[255,216]})"},
      {PeerName{"../\x01"}, R"({"PeerName":"../\u0001"})"},
      {PeerId{"123 456 789"}, R"({"PeerId":"123 456 789"})"},
      {AgentClaimed{}, R"({"AgentClaimed":{"error":""}})"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    ASSERT_TRUE(DataMsg::write_json(w, c.msg).ok());
    EXPECT_EQ(w.str(), c.text);
    auto back = DataMsg::from_json_text(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_TRUE(back.value() == c.msg) << c.text;
  }
  // The wire defaults hold here, so a stroke with only an id is accepted, although read_annot_msg
  // refuses the same text.
  EXPECT_TRUE(DataMsg::from_json_text(R"({"AgentClaimed":{}})").value() == DataMsg(AgentClaimed{}));
  EXPECT_TRUE(DataMsg::from_json_text(R"({"AnnotStroke":{"id":1}})").value() == DataMsg(AnnotStroke{1}));
  // Two of these lack a required field, `id` and `token`. The others carry the wrong type: text
  // for bytes, a number for a bool and null for Chat.
  for (std::string_view bad : {R"({"AnnotStroke":{}})", R"({"AgentClaim":{}})", R"({"Avatar":"iVBO"})",
                               R"({"AnnotFade":1})", R"({"Chat":null})"}) {
    EXPECT_FALSE(DataMsg::from_json_text(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kestrune::core::service::wire
