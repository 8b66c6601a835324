/*
 * Checks how typed records bind to JSON text in both directions, down to the exact wording of the
 * errors. Message and Request texts go through decode_error or request_error, where an empty
 * string stands for success, so one string comparison tells acceptance from refusal and names the
 * fault. A Message takes its variant name as a bare string or as the single key of an object, a
 * Request carries its tag in an `op` member, and Settings is a plain record with defaults. The
 * writing tests compare whole texts, so field order, spacing and number form are all fixed by
 * them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/test_records.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::core::json::testing {
namespace {

// Both views become std::string before they are joined, so the result owns its bytes and may
// outlive temporaries passed in. With `b` left out it simply turns a msg constant into a
// std::string.
std::string S(std::string_view a, std::string_view b = {}) { return std::string(a) + std::string(b); }

// Reads a Message; gives "" on success, else the error message without its place.
std::string decode_error(std::string_view text, Message* out = nullptr) {
  // The result is local, so the value is moved out only after ok() holds; on failure `*out` keeps
  // whatever it had before. The message may begin with a field path such as "`kinds`: ", but line
  // and column are dropped.
  auto r = from_text<Message>(text);
  if (!r.ok()) return r.error().message;
  if (out) *out = std::move(r).value();
  return "";
}

TEST(JsonMessage, AcceptedForms) {
  // `index` is the zero-based position of the alternative in the Message variant: Auth is 0,
  // NeedPassword 1, Ok 2, StartStream 3, PakeStart 4, PakeConfirm 5 and NeedSecret 6. Reordering
  // the variant breaks these numbers.
  struct Case {
    std::string_view text;
    std::size_t index;
  };
  // The rows show that a variant without payload may be a bare string or an object holding null,
  // and that a record payload may be an object or an array in field order. NeedSecret's
  // `[["permanent","otp"]]` is thus a record of one field whose value is a list of two. Unknown
  // members such as `extra` are passed over whatever their nesting.
  const Case cases[] = {
      {R"("Ok")", 2},
      {" \t\r\n\"Ok\" \n", 2},
      {R"({"Ok":null})", 2},
      {R"({ "Ok" : null })", 2},
      {"\"Ok\"\n", 2},
      {R"("NeedPassword")", 1},
      {R"({"Auth":"pw"})", 0},
      {R"({"PakeStart":["otp","",[1,2,3]]})", 4},
      {R"({"PakeStart":{"ya":[9],"kind":"link","link":"l","extra":{"deep":[1,{"x":[[]]}],"s":"\u00e9"}}})", 4},
      {R"({"StartStream":{"any":[1,2,{"k":null}]}})", 3},
      {R"({"NeedSecret":{"kinds":[]}})", 6},
      {R"({"NeedSecret":[["permanent","otp"]]})", 6},
  };
  for (const auto& c : cases) {
    // A fresh Message for each row keeps an index left by the row before from passing the check. A
    // default one already holds index 0, so for the `Auth` row it is the empty error that proves
    // the read.
    Message m;
    EXPECT_EQ(decode_error(c.text, &m), "") << c.text;
    EXPECT_EQ(m.index(), c.index) << c.text;
  }
}

TEST(JsonMessage, PayloadsReadExactly) {
  Message m;
  ASSERT_EQ(decode_error(R"({"PakeStart":["otp","",[1,2,3]]})", &m), "");
  EXPECT_EQ(std::get<PakeStart>(m).ya, (std::vector<std::uint8_t>{1, 2, 3}));

  ASSERT_EQ(decode_error(R"({"PakeStart":{"ya":[255,0],"kind":"link","link":"l","x":{"y":[1]}}})", &m), "");
  // `ps` refers into `m`, so it must not be used once the next decode_error call replaces the held
  // alternative.
  const auto& ps = std::get<PakeStart>(m);
  EXPECT_EQ(ps.kind, SecretKind::Link);
  EXPECT_EQ(ps.link, "l");
  EXPECT_EQ(ps.ya, (std::vector<std::uint8_t>{255, 0}));

  ASSERT_EQ(decode_error(R"({"StartStream": {"a" : [1, 2]} })", &m), "");
  // The payload is kept as source text: the spaces inside `{"a" : [1, 2]}` survive, while those
  // after the outer colon and before the last brace are not part of it.
  EXPECT_EQ(std::get<StartStream>(m).req.json, R"({"a" : [1, 2]})");
}

TEST(JsonMessage, RefusedForms) {
  // The leading space belongs to the text, as the rows append this directly after "expected".
  const std::string pake_len = " struct variant Message::PakeStart with 3 elements";
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Faults inside a field of an object are prefixed with the field name, as in "`kinds`: " for
  // `["otp",]`. With the comma after the whole list, as in `["otp"],}`, the fault lies in the
  // record itself and no prefix appears. Missing or repeated fields and faults in the array form
  // carry none either, which is why 256 in the third element is reported without `ya`.
  const Case cases[] = {
      {R"("ok")", S(msg::kUnknownVariant,
                    "`ok`, expected one of `Auth`, `NeedPassword`, `Ok`, `StartStream`, `PakeStart`, `PakeConfirm`, "
                    "`NeedSecret`")},
      {R"({"Nope":null})", S(msg::kUnknownVariant, "`Nope`, expected one of `Auth`, `NeedPassword`, `Ok`, "
                                                   "`StartStream`, `PakeStart`, `PakeConfirm`, `NeedSecret`")},
      {R"("PakeStart")", S(msg::kInvalidType, "unit variant, expected struct variant")},
      {R"("Auth")", S(msg::kInvalidType, "unit variant, expected newtype variant")},
      {R"({"PakeStart":{"kind":"otp","kind":"otp","link":"","ya":[]}})", S(msg::kDuplicateField, "`kind`")},
      {R"({"PakeStart":{"kind":"otp","ya":[]}})", S(msg::kMissingField, "`link`")},
      {R"({"PakeStart":["otp","",[256]]})", S(msg::kInvalidValue, "integer `256`, expected u8")},
      {R"({"PakeStart":["otp","",[-1]]})", S(msg::kInvalidValue, "integer `-1`, expected u8")},
      {R"({"PakeStart":["otp","",[1.0]]})", S(msg::kInvalidType, "floating point `1.0`, expected u8")},
      {R"({"PakeStart":["otp","","abc"]})", S(msg::kInvalidType, "string \"abc\", expected a sequence")},
      {R"({"PakeStart":["otp",""]})", S(msg::kInvalidLength, "2, expected" + pake_len)},
      {R"({"PakeStart":["otp","",[],1]})", S(msg::kInvalidLength, "4, expected" + pake_len)},
      {R"({"PakeConfirm":[]})", S(msg::kInvalidLength, "0, expected struct variant Message::PakeConfirm with 1 element")},
      {R"({"PakeStart":5})", S(msg::kInvalidType, "integer `5`, expected struct variant Message::PakeStart")},
      {R"({"PakeStart":["OTP","",[]]})", S(msg::kUnknownVariant, "`OTP`, expected one of `otp`, `permanent`, `link`")},
      {R"({"Ok":null,"Ping":null})", std::string(msg::kExpectedOneKey)},
      {R"({})", std::string(msg::kExpectedOneKey)},
      {R"({"Ok":1})", S(msg::kInvalidType, "integer `1`, expected unit")},
      {R"(5)", S(msg::kInvalidType, "integer `5`, expected string or map")},
      {R"(null)", S(msg::kInvalidType, "null, expected string or map")},
      {"\"Ok\"x", std::string(msg::kTrailingCharacters)},
      {"\"Ok\"\f", std::string(msg::kTrailingCharacters)},
      {"\xEF\xBB\xBF\"Ok\"", std::string(msg::kExpectedValue)},
      {R"({"NeedSecret":{"kinds":["otp",]}})", "`kinds`: " + std::string(msg::kTrailingComma)},
      {R"({"NeedSecret":{"kinds":["otp"],}})", std::string(msg::kTrailingComma)},
      {R"({"Ok":null)", std::string(msg::kEofObject)},
      {"", std::string(msg::kEofValue)},
      {R"({"Auth":"pw)", std::string(msg::kEofString)},
  };
  // A text that is wrongly accepted yields "", which differs from each expected message, so no
  // separate check for refusal is needed.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(JsonMessage, ErrorsSayWhere) {
  // Lines and columns count from 1. In the third line three spaces fill columns 1 to 3, `"link"` 4
  // to 9, the colon 10 and a space 11, so the faulty 7 stands at column 12.
  auto r = from_text<Message>("{\"PakeStart\":\n  {\"kind\": \"otp\",\n   \"link\": 7}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 12u);
  EXPECT_EQ(r.error().to_string(), "`link`: " + S(msg::kInvalidType, "integer `7`, expected a string at line 3 column 12"));
}

TEST(JsonFloat32, ANumberBeyondItsRangeIsRefused) {
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Case {
    std::string_view text;
    std::optional<float> value;  // none: refused as out of range
  };
  // The rounding bound is 2^128 - 2^103, halfway between the largest float, 2^128 - 2^104, and
  // 2^128. A tie goes to the even neighbour, which is 2^128 and out of range, so the number ending
  // in 448 is refused and the one ending in 447 still reads as kMax. Reading through a double
  // first would lose that last digit and merge the two.
  const Case cases[] = {
      {"3.4028235e38", kMax},  // the largest float, as we write it
      {"-3.4028235e38", -kMax},
      {"340282356779733661637539395458142568447", kMax},  // just below the rounding bound
      {"340282356779733661637539395458142568448", std::nullopt},
      {"3.5e38", std::nullopt},
      {"-3.5e38", std::nullopt},
      {"1e39", std::nullopt},
      {"1.7976931348623157e308", std::nullopt},
      {"18446744073709551615", 18446744073709551615.0f},
      {"1e-50", 0.0f},  // below the smallest float: zero, as for doubles
      {"0.1", 0.1f},
  };
  for (const Case& c : cases) {
    auto r = from_text<float>(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      // Exact equality is meant: the text has to give the nearest float itself, so 0.1 must equal
      // 0.1f and not merely come close.
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      // The streamed part runs only when the assertion fails, that is when `r` holds a value, so
      // `*r` is not touched on a refused number.
      ASSERT_FALSE(r.ok()) << c.text << " read as " << *r;
      EXPECT_EQ(r.error().to_string(), S(msg::kNumberOutOfRange, " at line 1 column 1")) << c.text;
    }
  }
  // Inside a record the place is the number's.
  auto in_list = from_text<std::vector<float>>("[1, 1e39]");
  // In `[1, 1e39]` the bracket, the 1, the comma and the space take columns 1 to 4, so the number
  // starts at 5; the place reported is that of the element and not of the list.
  ASSERT_FALSE(in_list.ok());
  EXPECT_EQ(in_list.error().to_string(), S(msg::kNumberOutOfRange, " at line 1 column 5"));
  // A double takes what a float cannot.
  EXPECT_EQ(from_text<double>("1e39").value(), 1e39);
}

TEST(JsonMessage, WritesCompactInDeclarationOrder) {
  // A variant without payload is written in its short form, the bare name, although `{"Ok":null}`
  // is accepted on reading.
  EXPECT_EQ(to_text(Message{Ok{}}), "\"Ok\"");
  EXPECT_EQ(to_text(Message{Auth{"p\"w"}}), R"({"Auth":"p\"w"})");
  EXPECT_EQ(to_text(Message{NeedSecret{{SecretKind::Otp, SecretKind::Permanent}}}),
            R"({"NeedSecret":{"kinds":["otp","permanent"]}})");
  EXPECT_EQ(to_text(Message{PakeStart{SecretKind::Link, "x", {1, 255}}}),
            R"({"PakeStart":{"kind":"link","link":"x","ya":[1,255]}})");
  // The raw text is set into the output as it stands; quoting or escaping it would turn the object
  // into a string.
  EXPECT_EQ(to_text(Message{StartStream{RawValue{R"({"a":1})"}}}), R"({"StartStream":{"a":1}})");
  // Everything written reads back the same.
  Message m;
  // An empty tag is the edge case here: it has to be written as an empty list and come back as
  // one, not be dropped as a missing field.
  ASSERT_EQ(decode_error(to_text(Message{PakeConfirm{{}}}), &m), "");
  EXPECT_TRUE(std::get<PakeConfirm>(m).tag.empty());
}

TEST(JsonRecord, FieldLeftOutWhileAtItsDefault) {
  // Only `sentinel` is left out at its default: `dir` is written though false, and in the next
  // check `size` is written though 0. Reading matches this, as a missing `sentinel` becomes false
  // while a missing `size` is an error.
  EXPECT_EQ(to_text(FsEntry{"a", false, 3, false}), R"({"name":"a","dir":false,"size":3})");
  EXPECT_EQ(to_text(FsEntry{"a", false, 0, true}), R"({"name":"a","dir":false,"size":0,"sentinel":true})");
  auto r = from_text<FsEntry>(R"({"name":"a","dir":true,"size":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->sentinel);
  r = from_text<FsEntry>(R"({"name":"a","dir":true})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, S(msg::kMissingField, "`size`"));
}

TEST(JsonRecord, OptionalWhoseKeyIsRequired) {
  // Null and absence differ for this field: null reads as no value, but the key itself has to be
  // there. Compare `ui_hardware_accel` in Settings, which may be absent.
  EXPECT_FALSE(from_text<Sized>(R"({"width":null})").value().width.has_value());
  EXPECT_EQ(from_text<Sized>(R"({"width":5})").value().width, 5u);
  auto r = from_text<Sized>("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, S(msg::kMissingField, "`width`"));
}

TEST(JsonRecord, ListsOfFlags) {
  // std::vector<bool> hands out proxy objects in place of bool references, so code that reads or
  // writes elements through `bool&` does not work for it and it needs its own check.
  EXPECT_EQ(from_text<std::vector<bool>>("[true,false,true]").value(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(to_text(std::vector<bool>{false, true}), "[false,true]");
}

TEST(JsonRecord, WithoutFields) {
  EXPECT_TRUE(from_text<Empty>("{}").ok());
  EXPECT_TRUE(from_text<Empty>("[]").ok());
  // Unknown members are skipped even when no field is known, but the array form counts its
  // elements, so `[1]` fails with length 1 against 0.
  EXPECT_TRUE(from_text<Empty>(R"({"x":[1,{"y":2}]})").ok());
  auto r = from_text<Empty>("[1]");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, S(msg::kInvalidLength, "1, expected struct Empty with 0 elements"));
  EXPECT_EQ(to_text(Empty{}), "{}");
  // An empty object stays on one line in the pretty style too, with no line break between its
  // braces.
  EXPECT_EQ(to_text(Empty{}, Style::Pretty), "{}");
}

// ---------------------------------------------------------------- stored settings

TEST(JsonSettings, DefaultsOptionalsAndAliases) {
  // `relay` is the one field without which this record cannot be read; the checks below list what
  // the others become when left out.
  auto r = from_text<Settings>(R"({"relay":"r.example"})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->relay, "r.example");
  EXPECT_TRUE(r->relay_keys.empty());
  EXPECT_EQ(r->node_port, 0);
  EXPECT_FALSE(r->ui_hardware_accel.has_value());
  EXPECT_TRUE(r->request_admin);
  EXPECT_EQ(r->virtual_display, VirtualDisplay::Auto);

  r = from_text<Settings>(
      R"({"virtual_display":"always","ui_hardware_accel":null,"relay":"x","node_port":65535,
          "relay_keys":{"a":"1","a":"2","b":"3"},"unknown":[{"n":[1,2,{"m":null}]}],"scale":1,"gain":0.25})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // "always" is accepted as another spelling of Auto, and the writer below gives it back as
  // "auto", so a stored "always" changes its text after one read and write.
  EXPECT_EQ(r->virtual_display, VirtualDisplay::Auto);
  EXPECT_FALSE(r->ui_hardware_accel.has_value());
  EXPECT_EQ(r->node_port, 65535);
  EXPECT_EQ(r->relay_keys.at("a"), "2");  // a repeated map key keeps the later value
  EXPECT_EQ(r->scale, 1.0);
  EXPECT_EQ(r->gain, 0.25f);
  // Writing normalises the text: fields come in declaration order, the unknown member is gone, the
  // repeated key `a` appears once with "2", and the integer 1 read into `scale` becomes 1.0.
  EXPECT_EQ(to_text(*r), R"({"relay":"x","relay_keys":{"a":"2","b":"3"},"node_port":65535,)"
                         R"("ui_hardware_accel":null,"request_admin":true,"virtual_display":"auto",)"
                         R"("scale":1.0,"gain":0.25})");
}

TEST(JsonSettings, StrictTypes) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Nothing is converted between kinds: 8080.0, 8e3 and "8080" are refused for a u16 as wrong
  // types, while 65536 and -1 are integers outside the range and so wrong values. An exponent
  // alone makes a number floating point, hence `8000.0` in the message for 8e3. The path names the
  // field but not the map key, so a bad entry under `relay_keys` shows only "`relay_keys`: ".
  const Case cases[] = {
      {R"({})", S(msg::kMissingField, "`relay`")},
      {R"([])", S(msg::kInvalidLength, "0, expected struct Settings with 8 elements")},
      {R"({"relay":"x","node_port":65536})", "`node_port`: " + S(msg::kInvalidValue, "integer `65536`, expected u16")},
      {R"({"relay":"x","node_port":-1})", "`node_port`: " + S(msg::kInvalidValue, "integer `-1`, expected u16")},
      {R"({"relay":"x","node_port":8080.0})", "`node_port`: " + S(msg::kInvalidType, "floating point `8080.0`, expected u16")},
      {R"({"relay":"x","node_port":8e3})", "`node_port`: " + S(msg::kInvalidType, "floating point `8000.0`, expected u16")},
      {R"({"relay":"x","node_port":"8080"})", "`node_port`: " + S(msg::kInvalidType, "string \"8080\", expected u16")},
      {R"({"relay":"x","request_admin":1})", "`request_admin`: " + S(msg::kInvalidType, "integer `1`, expected a boolean")},
      {R"({"relay":null})", "`relay`: " + S(msg::kInvalidType, "null, expected a string")},
      {R"({"relay":"x","relay":"y"})", S(msg::kDuplicateField, "`relay`")},
      {R"({"relay":"x","virtual_display":"Auto"})",
       "`virtual_display`: " + S(msg::kUnknownVariant, "`Auto`, expected one of `off`, `always`, `auto`")},
      {R"({"relay":"x","virtual_display":1})", "`virtual_display`: " + S(msg::kInvalidType, "integer `1`, expected string or map")},
      {R"({"relay":"x","relay_keys":{"a":1}})", "`relay_keys`: " + S(msg::kInvalidType, "integer `1`, expected a string")},
      {R"("x")", S(msg::kInvalidType, "string \"x\", expected struct Settings")},
      {"{\"relay\":\"\xFF\"}", "`relay`: " + std::string(msg::kInvalidUtf8)},
      {"{\"relay\":\"x\"} //", std::string(msg::kTrailingCharacters)},
  };
  for (const auto& c : cases) {
    auto r = from_text<Settings>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(JsonSettings, ArrayFormMissingTrailingValuesTakeDefaults) {
  // Values are taken by position: "x" is `relay`, {} is `relay_keys` and 8 is `node_port`, and the
  // five fields after them keep their defaults. Too many values are an error instead, and the
  // length reported for the second text counts the extra one: 9 against 8.
  auto r = from_text<Settings>(R"(["x",{},8])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->node_port, 8);
  EXPECT_TRUE(r->request_admin);
  auto long_form = from_text<Settings>(R"(["x",{},8,null,true,"off",1.5,1,"extra"])");
  ASSERT_FALSE(long_form.ok());
  EXPECT_EQ(long_form.error().message, S(msg::kInvalidLength, "9, expected struct Settings with 8 elements"));
}

TEST(JsonSettings, WriterForms) {
  Settings s;
  s.relay = "r";
  // The keys go in as k, j and come out as j, k, so the map orders them by name and the written
  // text does not depend on insertion order.
  s.relay_keys = {{"k", "v"}, {"j", "w"}};
  s.ui_hardware_accel = false;
  // `gain` is a float left at its default, and it must be written with the shortest digits that
  // give the same float, 0.1; widened to a double first it would show as 0.10000000149011612.
  EXPECT_EQ(to_text(s, Style::Pretty),
            "{\n"
            "  \"relay\": \"r\",\n"
            "  \"relay_keys\": {\n"
            "    \"j\": \"w\",\n"
            "    \"k\": \"v\"\n"
            "  },\n"
            "  \"node_port\": 0,\n"
            "  \"ui_hardware_accel\": false,\n"
            "  \"request_admin\": true,\n"
            "  \"virtual_display\": \"auto\",\n"
            "  \"scale\": 1.0,\n"
            "  \"gain\": 0.1\n"
            "}");
  s.relay_keys.clear();
  const std::string pretty = to_text(s, Style::Pretty);
  EXPECT_NE(pretty.find("\"relay_keys\": {},\n"), std::string::npos) << pretty;
  // This style sorts by field name instead of declaration order, so `gain` comes first and `relay`
  // before `relay_keys`, and it stays compact.
  EXPECT_EQ(to_text(s, Style::SortedKeys), R"({"gain":0.1,"node_port":0,"relay":"r","relay_keys":{},)"
                                           R"("request_admin":true,"scale":1.0,"ui_hardware_accel":false,)"
                                           R"("virtual_display":"auto"})");
  // Pretty text reads back to the same record.
  auto back = from_text<Settings>(to_text(s, Style::Pretty));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(to_text(*back), to_text(s));
}

TEST(JsonSettings, FromValueHasNoPlaceAndKeepsLaterDuplicate) {
  // The repeated `relay` passes because Value::parse keeps the later entry, "b"; from_text on the
  // record would refuse the same text with a duplicate field error.
  auto v = Value::parse(R"({"relay":"a","relay":"b","node_port":"x"})");
  ASSERT_TRUE(v.ok());
  auto r = from_value<Settings>(*v);
  ASSERT_FALSE(r.ok());
  // A Value carries no line or column, so the printed error ends after the message, with no "at
  // line" part.
  EXPECT_EQ(r.error().to_string(), "`node_port`: " + S(msg::kInvalidType, "string \"x\", expected u16"));
  // The faulty member is replaced in the same tree, which shows that a failed from_value left the
  // tree usable for another try.
  v->set("node_port", Value(7));
  r = from_value<Settings>(*v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->relay, "b");
  EXPECT_EQ(r->node_port, 7);
}

// ---------------------------------------------------------------- tagged requests

std::string request_error(std::string_view text, Request* out = nullptr) {
  // Like decode_error, but for Request: `*out` is assigned only on success and keeps its former
  // value otherwise.
  auto r = from_text<Request>(text);
  if (!r.ok()) return r.error().message;
  if (out) *out = std::move(r).value();
  return "";
}

TEST(JsonRequest, TagAnywhereAndDefaults) {
  Request q;
  // State has no fields, so `x` is unknown to it, and an unknown member may repeat without being a
  // duplicate field.
  ASSERT_EQ(request_error(R"({"op":"state","x":1,"x":2})", &q), "");
  EXPECT_TRUE(std::holds_alternative<State>(q));
  // With the tag last, the fields come before their type is known, so the result must not depend
  // on having seen `op` first.
  ASSERT_EQ(request_error(R"({"width":2,"height":4,"draw_mouse":true,"op":"capture_start"})", &q), "");
  const auto& cs = std::get<CaptureStart>(q);
  EXPECT_EQ(cs.width, 2u);
  EXPECT_FALSE(cs.short_gop);
  EXPECT_EQ(cs.encoder, "nvenc");
  ASSERT_EQ(request_error(R"({"op":"pointer","x":1,"y":0})", &q), "");
  EXPECT_EQ(std::get<Pointer>(q).x, 1.0);
  ASSERT_EQ(request_error(R"({"op":"char","c":"é"})", &q), "");
  // The character takes two bytes in UTF-8 but is one code point, so length is judged by
  // characters; "ab" and "" are refused further down.
  EXPECT_EQ(std::get<Char>(q).c, U'é');
  ASSERT_EQ(request_error(R"({"op":"set_monitor","rect":null})", &q), "");
  EXPECT_FALSE(std::get<SetMonitor>(q).rect.has_value());
  // An absent `rect` is accepted here just like null, unlike `width` in Sized. On writing, the
  // empty value still appears as null.
  ASSERT_EQ(request_error(R"({"op":"set_monitor"})", &q), "");
  ASSERT_EQ(request_error(R"({"op":"set_monitor","rect":[1,2,3,4,-5,6,7,8]})", &q), "");
  EXPECT_EQ((*std::get<SetMonitor>(q).rect)[4], -5);

  // Members that hold objects with tags of their own, and a tag first or last, read alike.
  for (std::string_view text : {R"({"op":"pointer","y":0.25,"z":{"op":"state"},"x":0.5})",
                                R"({"y":0.25,"z":{"op":"state"},"x":0.5,"op":"pointer"})"}) {
    ASSERT_EQ(request_error(text, &q), "") << text;
    EXPECT_EQ(std::get<Pointer>(q).x, 0.5);
    EXPECT_EQ(std::get<Pointer>(q).y, 0.25);
  }

  EXPECT_EQ(to_text(Request{Button{2, true}}), R"({"op":"button","button":2,"down":true})");
  EXPECT_EQ(to_text(Request{State{}}), R"({"op":"state"})");
  EXPECT_EQ(to_text(Request{SetMonitor{}}), R"({"op":"set_monitor","rect":null})");
}

TEST(JsonRequest, Refusals) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  // The tag is counted by key at the top level only. In `"x":[1,"op"]` the string "op" is plain
  // data, and it is the later `op` key that makes the duplicate. A second tag is refused before
  // its value is looked at, so "nope" gives a duplicate field and not an unknown variant.
  const Case cases[] = {
      {R"({"op":"capture_start","width":1920.0,"height":2,"draw_mouse":true})",
       "`width`: " + S(msg::kInvalidType, "floating point `1920.0`, expected u32")},
      {R"({"op":"capture_start","width":2,"height":2})", S(msg::kMissingField, "`draw_mouse`")},
      {R"({"op":"set_monitor","rect":[1,2,3,4,5,6,7]})", "`rect`: " + S(msg::kInvalidLength, "7, expected an array of length 8")},
      {R"({"op":"button","button":256,"down":true})", "`button`: " + S(msg::kInvalidValue, "integer `256`, expected u8")},
      {R"({"op":"char","c":"ab"})", "`c`: " + S(msg::kInvalidValue, "string \"ab\", expected a character")},
      {R"({"op":"char","c":""})", "`c`: " + S(msg::kInvalidValue, "string \"\", expected a character")},
      {R"({"op":"State"})", S(msg::kUnknownVariant, "`State`, expected one of `capture_start`, `state`, `button`, "
                                                    "`pointer`, `char`, `set_monitor`")},
      {R"({"op":4})", S(msg::kInvalidType, "integer `4`, expected variant identifier")},
      {R"({"op":"state","op":"state"})", S(msg::kDuplicateField, "`op`")},
      // A tag first is read in one pass; a second tag after a faulty member
      // is still the fault named, as when the tag stands anywhere.
      {R"({"op":"pointer","x":"a","op":"pointer"})", S(msg::kDuplicateField, "`op`")},
      {R"({"op":"pointer","x":1,"y":2,"op":"nope"})", S(msg::kDuplicateField, "`op`")},
      {R"({"op":"state","x":[1,"op"],"op":"state"})", S(msg::kDuplicateField, "`op`")},
      {R"({"op":"pointer","x":1})", S(msg::kMissingField, "`y`")},
      {R"({"op":"pointer","x":1,"y":2,"x":3})", S(msg::kDuplicateField, "`x`")},
      {R"({"x":1})", S(msg::kMissingField, "`op`")},
      {R"(["state"])", S(msg::kInvalidType, "sequence, expected internally tagged enum Request")},
      {"{\"op\":\"state\"} x", std::string(msg::kTrailingCharacters)},
  };
  for (const auto& c : cases) EXPECT_EQ(request_error(c.text), c.message) << c.text;
  // Blank, carriage return, line feed and tab may follow the closing brace; any other byte there
  // is trailing text.
  EXPECT_EQ(request_error("{\"op\":\"state\"} \r\n\t"), "");
}

}  // namespace
}  // namespace kestrune::core::json::testing
