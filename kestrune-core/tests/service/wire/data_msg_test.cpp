/*
 * Sends data messages through the JSON wire text and back, and pins the exact text that is written
 * and the exact errors for text that is refused. Generated values of every DataMsgVariant
 * alternative go through Message::encode and Message::decode, while fixed tables hold the
 * catalogue order, the written forms and the refused forms. The helpers data_of and error_of run
 * the full Message::decode path, so their texts carry the outer Data key; DataMsg::from_json_text
 * and DataMsg::write_json are tried without it. FileBin is the odd one out throughout: it can be
 * encoded in a message but has no name of its own on the wire.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "service/wire/wire_gen.hpp"

namespace kestrune::core::service::wire {
namespace {

using testing::Gen;
using WireNames = json::VariantCodec<DataMsgWireVariant>;

json::Result<Message> decode_text(std::string_view text) { return Message::decode(as_bytes(text)); }

// The data message of a Message text, or the error.
json::Result<DataMsg> data_of(std::string_view text) {
  auto m = decode_text(text);
  if (!m.ok()) return kestrune::err(std::move(m).error());
  // A valid Message of another kind becomes an error here; without this check the std::get below
  // would throw.
  if (!m->is<Message::Data>()) return kestrune::err(json::Error{"not a Data message"});
  return std::get<Message::Data>(std::move(m).value().value).msg;
}

// An empty result means the text decoded. Comparing it with a non-empty expected message therefore
// also fails when a text that must be refused is accepted.
std::string error_of(std::string_view text) {
  auto m = decode_text(text);
  return m.ok() ? std::string() : m.error().message;
}

// Works by index and not by type, because the index picks both the alternative to fill and its
// entry in the name table. A failed ASSERT returns from this function only, so the later
// alternatives are still checked.
template <std::size_t I>
void check_variant(Gen& gen) {
  using T = std::variant_alternative_t<I, DataMsgVariant>;
  for (int round = 0; round < 12; ++round) {
    DataMsg msg;
    gen.fill(msg.template emplace<I>());
    const Message sent{Message::Data{msg}};
    const Bytes bytes = Message::encode(sent);
    // The three ways to encode must give identical bytes, so a change to the form of one has to be
    // made in all of them.
    EXPECT_EQ(Message::encode_view(sent), bytes);
    EXPECT_EQ(Message::encode_data(msg), bytes);
    auto back = Message::decode(bytes);
    ASSERT_TRUE(back.ok()) << testing::text_of(bytes) << " -> " << back.error().to_string();
    const DataMsg& got = std::get<Message::Data>(back->value).msg;
    // FileBin has no wire form of its own: it is sent as a FileChunk with the same id, index and
    // data, and that is what the peer reads. FileBin{1, 2, {3}} comes back as FileChunk{1, 2,
    // {3}}, so comparing with msg itself would fail.
    if constexpr (std::is_same_v<T, FileBin>) {
      const auto& bin = std::get<FileBin>(msg);
      EXPECT_TRUE(got == DataMsg(FileChunk{bin.id, bin.index, bin.data}));
    } else {
      EXPECT_TRUE(got == msg) << testing::text_of(bytes);
    }
    if constexpr (json::DescribedRecord<T>) {
      // An index into DataMsgVariant is used on the names of the wire variant, which holds only as
      // long as both list their alternatives in the same order.
      const std::string name(WireNames::kNames[I]);
      // The helper passes in texts of the bare record. The lambda wraps each one as
      // {"Data":{"name":record}}, so the forms are read through the whole message decoder and not
      // by the record reader alone.
      testing::check_record_forms<T>(std::get<I>(msg), [&](const std::string& rec) -> json::Result<T> {
        auto d = data_of("{\"Data\":{\"" + name + "\":" + rec + "}}");
        if (!d.ok()) return kestrune::err(std::move(d).error());
        return std::get<T>(std::move(d).value());
      });
    }
  }
}

// The comma fold runs from left to right and hands one generator through all the alternatives, so
// a new alternative in the middle can change the values generated for those after it.
template <std::size_t... I>
void check_all(Gen& gen, std::index_sequence<I...>) {
  (check_variant<I>(gen), ...);
}

TEST(WireDataMsg, EveryVariantRoundTripsInEveryForm) {
  Gen gen(20261216);
  check_all(gen, std::make_index_sequence<std::variant_size_v<DataMsgVariant>>{});
}

TEST(WireDataMsg, CatalogueNamesAndOrder) {
  // The names as the catalogue lists them; positions are part of the type.
  const std::vector<std::string_view> names = {
      "SessionPolicy", "Clipboard",    "Chat",          "FileBegin",       "FileChunk",       "FileEnd",
      "Audio",         "AudioEnd",     "Stats",         "ReverseRequest",  "DisplayRotation", "MediaNack",
      "Avatar",        "FsList",       "FsEntries",     "FsGet",           "PeerName",        "PeerId",
      "CursorPos",     "CursorShape",  "CursorHidden",  "Rumble",          "ScreenshotReq",   "ScreenshotBegin",
      "ScreenshotChunk", "HostRate",   "MicWanted",     "BoxList",         "BoxGet",          "FileResend",
      "CameraWanted",  "CameraEnd",    "Privacy",       "FileAck",         "RtcOffer",        "RtcAnswer",
      "AgentClaim",    "AgentClaimed", "AnnotStroke",   "AnnotUndo",       "AnnotClear",      "AnnotFade",
      "RestartHost",   "RestartAck",   "Recording",     "TermOpen",        "TermData",        "TermAck",
      "TermResize",    "TermClose",    "ClipWatch",     "ClipOffer",       "ClipGet",         "ClipDone",
      "FwdOpen",       "FwdData",      "FwdAck",        "FwdClose",        "DropFiles",       "DragOut",
      "DragOffer",     "DragEnd"};
  // Must stop the test on a mismatch, since the loop below indexes kNames with the length of this
  // list.
  ASSERT_EQ(names.size(), kDataMsgWireVariants);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(WireNames::kNames[i], names[i]) << i;
  // FileBin still answers to a name in memory although the wire list leaves it out.
  EXPECT_EQ(DataMsg(FileBin{}).name(), "FileBin");
  EXPECT_EQ(DataMsg(DragEnd{}).name(), "DragEnd");

  // An unknown name lists all 62 in order, and FileBin is not among them.
  std::string listed = std::string(json::msg::kUnknownVariant) + "`audioEnd`, expected one of ";
  // The first name gets only its opening backquote and each later one a comma before it, which
  // gives "`SessionPolicy`, `Clipboard`, ...". The wrong case of audioEnd shows that names are
  // matched exactly.
  for (std::size_t i = 0; i < names.size(); ++i) listed += (i ? ", `" : "`") + std::string(names[i]) + "`";
  EXPECT_EQ(error_of(R"({"Data":"audioEnd"})"), listed);
  // Reuses the tail of the text above from ", expected" on, so only the refused name differs
  // between the two errors.
  EXPECT_EQ(error_of(R"({"Data":{"FileBin":{"id":1,"index":2,"data":[]}}})"),
            std::string(json::msg::kUnknownVariant) + "`FileBin`" + listed.substr(listed.find(", expected")));
}

// Variants without a payload have two readable forms, the bare string and an object whose value is
// null. Both give the same message, and writing it back gives the bare string.
TEST(WireDataMsg, UnitVariantsAcceptTheBareNameAndNullOnly) {
  for (std::string_view name : {"AudioEnd", "CursorHidden", "CameraEnd", "RestartHost"}) {
    const std::string n(name);
    auto bare = data_of("{\"Data\":\"" + n + "\"}");
    auto with_null = data_of("{\"Data\":{\"" + n + "\" : null }}");
    ASSERT_TRUE(bare.ok()) << n;
    ASSERT_TRUE(with_null.ok()) << n;
    EXPECT_EQ(bare->name(), name);
    EXPECT_TRUE(bare.value() == with_null.value());
    EXPECT_EQ(testing::text_of(Message::encode_data(bare.value())), "{\"Data\":\"" + n + "\"}");
    // Values that look empty are refused as well: {} and [] do not count as null.
    for (std::string_view value : {"{}", "0", "\"x\"", "[]"}) {
      EXPECT_FALSE(data_of("{\"Data\":{\"" + n + "\":" + std::string(value) + "}}").ok()) << n << " " << value;
    }
  }
}

TEST(WireDataMsg, RefusedForms) {
  struct Case {
    std::string_view text;
    std::string message;  // empty: any error
  };
  // The wording depends on the payload: Chat carries a single value and is a newtype variant,
  // FileBegin carries named fields and is a struct variant.
  const std::string no_payload_newtype = std::string(json::msg::kInvalidType) + "unit variant, expected newtype variant";
  const std::string no_payload_struct = std::string(json::msg::kInvalidType) + "unit variant, expected struct variant";
  // In the length errors the number is the position where reading stopped. [1,"n",2] holds three
  // of the four FileBegin fields and reports 3. An empty array reports 1 and not 0, because the id
  // at position 0 has a default and the first value really missed is at position 1.
  const Case cases[] = {
      {R"({"Data":"Chat"})", no_payload_newtype},
      {R"({"Data":"FileBegin"})", no_payload_struct},
      // A second key, even a valid variant name.
      {R"({"Data":{"Chat":"a","Privacy":true}})", std::string(json::msg::kExpectedOneKey)},
      {R"({"Data":{"Chat":"a","x":1}})", std::string(json::msg::kExpectedOneKey)},
      {R"({"Data":{}})", std::string(json::msg::kExpectedOneKey)},
      {R"({"Data":{"chat":"a"}})", ""},
      {R"({"Data":{"Audio":"AAEC"}})", ""},
      {R"({"Data":{"Audio":[1,256]}})", std::string(json::msg::kInvalidValue) + "integer `256`, expected u8"},
      {R"({"Data":{"Audio":[-1]}})", std::string(json::msg::kInvalidValue) + "integer `-1`, expected u8"},
      {R"({"Data":{"FileBegin":[1,"n",2]}})",
       std::string(json::msg::kInvalidLength) + "3, expected struct variant DataMsgWire::FileBegin with 4 elements"},
      {R"({"Data":{"FileChunk":[]}})",
       std::string(json::msg::kInvalidLength) + "1, expected struct variant DataMsgWire::FileChunk with 3 elements"},
      {R"({"Data":{"FileBegin":[]}})",
       std::string(json::msg::kInvalidLength) + "1, expected struct variant DataMsgWire::FileBegin with 4 elements"},
      {R"({"Data":7})", ""},
      {R"({"Data":{"Chat":"a"})", ""},
      {R"({"Data":{"Chat":"a"}}x)", std::string(json::msg::kTrailingCharacters)},
      // The escaped name is no longer the special bare FileEnd, and FileEnd has fields.
      {R"({"Data":"File\u0045nd"})", no_payload_struct},
      {R"({"Data":"FileEnd" )", ""},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.text);
    // Even the rows without a pinned message must fail, since an empty string here would mean that
    // the text was decoded.
    EXPECT_FALSE(got.empty()) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

// FileEnd has a field, so by the general rule its bare name would be refused, as FileBegin is
// above. Message::decode makes one exception and reads it as id 0, also with spaces around the
// name and the colon.
TEST(WireDataMsg, BareFileEndIsTransferZero) {
  auto d = data_of(R"({"Data":"FileEnd"})");
  ASSERT_TRUE(d.ok()) << d.error().to_string();
  EXPECT_TRUE(d.value() == DataMsg(FileEnd{0}));
  EXPECT_TRUE(data_of(" { \"Data\" : \"FileEnd\" } \n").ok());
  // Outside the Data value the catalogue reader has no such exception.
  EXPECT_FALSE(DataMsg::from_json_text(R"("FileEnd")").ok());
}

TEST(WireDataMsg, WrittenFormsKeepEveryKey) {
  struct Case {
    DataMsg msg;
    std::string_view text;
  };
  // Zero numbers, empty strings and empty lists are written out and not dropped. Lists keep the
  // order given, so 17, 0, 18 is not sorted, and bytes go out as an array of numbers. Text beyond
  // ASCII stays as raw UTF-8, control characters are escaped, and floats that are not finite
  // become null.
  const Case cases[] = {
      {FileAck{3, 0, 0, {}}, R"({"FileAck":{"id":3,"got":0,"high":0,"missing":[]}})"},
      {DisplayRotation{90}, R"({"DisplayRotation":90})"},
      {MediaNack{{17, 0, 18}}, R"({"MediaNack":[17,0,18]})"},
      {Audio{{1, 2, 3}}, R"({"Audio":[1,2,3]})"},
      {SessionPolicy{true, 5}, R"({"SessionPolicy":{"view_only":true,"revision":5}})"},
      {RestartAck{}, R"({"RestartAck":{"error":"","delay_s":0}})"},
      {HostRate{0, false}, R"({"HostRate":{"kbps":0,"restart":false}})"},
      {RtcOffer{"v=0", {}}, R"({"RtcOffer":{"sdp":"v=0","stun":[]}})"},
      {Stats{"h264 \u00b7 nvenc"}, "{\"Stats\":\"h264 \xc2\xb7 nvenc\"}"},
      {Chat{"line\n\"q\"\x01"}, R"({"Chat":"line\n\"q\"\u0001"})"},
      {CursorPos{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()},
       R"({"CursorPos":{"x":null,"y":null}})"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    ASSERT_TRUE(DataMsg::write_json(w, c.msg).ok());
    EXPECT_EQ(w.str(), c.text);
  }
  json::Writer w;
  // Message::encode_data turns a FileBin into a FileChunk, but write_json refuses it. The refusal
  // has to come before any output, so that the caller's writer is not left with half a value.
  auto r = DataMsg::write_json(w, FileBin{1, 2, {3}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kFileBinNotSerializable);
  EXPECT_EQ(w.str(), "");
}

TEST(WireDataMsg, FromJsonTextTakesOneWholeValue) {
  EXPECT_TRUE(DataMsg::from_json_text(" {\"Privacy\":true}\r\n\t ").ok());
  auto trailing = DataMsg::from_json_text(R"({"Privacy":true} {})");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message, json::msg::kTrailingCharacters);
  EXPECT_FALSE(DataMsg::from_json_text("").ok());

  // The Data value is read under a budget of its own: 128 levels inside it,
  // whatever the depth of the Message around it.
  auto nested = [](int depth) {
    // The unknown key x is skipped by the reader, yet its brackets still count as levels. The
    // object around FsEntries and the record inside it take two, so 126 brackets make exactly 128
    // and pass, while 127 make 129 and are refused.
    std::string s = R"({"Data":{"FsEntries":{"path":"p","entries":[],"x":)";
    s += std::string(depth, '[') + std::string(depth, ']') + "}}}";
    return s;
  };
  EXPECT_TRUE(data_of(nested(126)).ok());
  EXPECT_EQ(error_of(nested(127)), json::msg::kRecursionLimit);
}

TEST(WireDataMsg, DataValueReadsAsTheTextAlone) {
  // The Data value and the same text read on its own agree: the same value,
  // or the same error.
  std::vector<std::string> values = {
      R"("AudioEnd")", R"({"Chat":"a"})", R"({"Chat":"a","x":1})", R"({"FileBegin":[1,"n",2]})", R"([1,2])",
      R"({"FsEntries":{"path":"p","entries":[["n",false,1]],"z":[[[{}]]]}})", R"({"Privacy":tru})",
      R"({"Audio":[1,2,300]})", R"("Nope")", R"({"MediaNack":[1,2,{"x":[}]})", R"({"Stats":"\ud800"})"};
  // Adds generated messages to the handwritten texts, so that both ways of reading are also
  // compared on many valid values.
  testing::Gen gen(2106);
  for (int i = 0; i < 100; ++i) {
    DataMsg m;
    gen.fill(m);
    // write_json refuses FileBin, so a generated one would fail the assertion below.
    if (std::holds_alternative<FileBin>(m)) continue;
    json::Writer w;
    ASSERT_TRUE(DataMsg::write_json(w, m).ok());
    values.emplace_back(w.str());
  }
  for (const auto& v : values) {
    auto alone = DataMsg::from_json_text(v);
    auto in_message = data_of("{\"Data\": " + v + " }");
    // Both ways must agree on success before either result is opened; value() and error() below
    // rely on it.
    ASSERT_EQ(alone.ok(), in_message.ok()) << v;
    if (alone.ok()) {
      EXPECT_TRUE(alone.value() == in_message.value()) << v;
      continue;
    }
    // A syntax error anywhere in the value is found first, by the capture.
    json::Reader syntax(v);
    std::string_view raw;
    // Checks the syntax alone, without the depth budget. If the text is well formed, both ways
    // must report the same error. If not, the message path must report the syntax error, while
    // reading alone may have stopped earlier at a value of the wrong type, as the MediaNack row
    // with its broken inner object allows.
    if (syntax.capture_value(raw, /*budgeted=*/false)) {
      EXPECT_EQ(alone.error().message, in_message.error().message) << v;
    } else {
      EXPECT_EQ(syntax.error().message, in_message.error().message) << v;
    }
  }
}

// The wire layer treats a name as plain text: it neither cleans up path parts nor rejects them. A
// message that decodes therefore says nothing about whether its name can be used as a path.
TEST(WireDataMsg, HostileNamesSurviveUnchanged) {
  for (const auto& name : testing::hostile_texts()) {
    const DataMsg sent = FileBegin{1, name, 10, 1};
    auto back = Message::decode(Message::encode_data(sent));
    ASSERT_TRUE(back.ok()) << name;
    EXPECT_EQ(std::get<FileBegin>(std::get<Message::Data>(back->value).msg).name, name);
    const DataMsg offer = ClipOffer{1, "files", 2, 3, {name, "../" + name}, name, false};
    auto back2 = Message::decode(Message::encode_data(offer));
    ASSERT_TRUE(back2.ok()) << name;
    EXPECT_TRUE(std::get<Message::Data>(back2->value).msg == offer);
  }
}

TEST(WireDataMsg, NamesThatAreNotUtf8ArriveReplaced) {
  // A Latin-1 name from the file system or the clipboard: our own peer must
  // not refuse the whole message over it.
  const std::string latin1 = "Fran\xE7ois-\xE9t\xE9.txt";
  // Each byte that is not valid UTF-8 becomes one U+FFFD, which takes three bytes. The name has
  // three such bytes, so three replacements appear and the characters around them stay.
  const std::string shown = "Fran\xEF\xBF\xBDois-\xEF\xBF\xBDt\xEF\xBF\xBD.txt";
  // Row i here must match row i of expected. In the lists only the bad name changes; "ok.txt"
  // beside it stays as it is.
  const DataMsg sent[] = {
      FileBegin{1, latin1, 10, 1},
      ClipOffer{2, "files", 1, 10, {latin1}, latin1, false},
      DropFiles{3, 0.5, 0.25, 1, 10, {latin1, "ok.txt"}},
      PeerName{latin1},
  };
  const DataMsg expected[] = {
      FileBegin{1, shown, 10, 1},
      ClipOffer{2, "files", 1, 10, {shown}, shown, false},
      DropFiles{3, 0.5, 0.25, 1, 10, {shown, "ok.txt"}},
      PeerName{shown},
  };
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    SCOPED_TRACE(i);
    const Bytes bytes = Message::encode_data(sent[i]);
    // The replacement must not depend on which encoder was called.
    EXPECT_EQ(Message::encode(Message::Data{sent[i]}), bytes);
    auto back = Message::decode(bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_TRUE(std::get<Message::Data>(back->value).msg == expected[i]);
  }
}

}  // namespace
}  // namespace kestrune::core::service::wire
