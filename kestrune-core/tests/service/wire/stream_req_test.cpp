/*
 * Pins how a stream request is written, which of its 24 fields may be absent, and which texts are
 * refused. Only the first five fields are required, so five_with builds an object from those plus
 * the fragment under test, and a refusal then comes from that fragment. read_req gives the parsed
 * result and error_of reduces it to a message. The generated requests pass through the same
 * read_req in object and array form.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrune-core/service/wire/message.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "service/wire/wire_gen.hpp"

namespace kestrune::core::service::wire {
namespace {

using testing::text_of;

// Optional values that are not set, `window_hwnd` and `adapt`, are written as null and not left
// out.
constexpr std::string_view kExample =
    R"({"port":9000,"codec":"h264","encoder":"software","width":1920,"height":1080,"fps":60,"audio_port":9002,)"
    R"("transmit_audio":true,"mute_host":false,"game_mode":false,"bitrate_kbps":20000,"quality":"balanced",)"
    R"("hdr":false,"yuv444":false,"decode_codecs":["h264","h265"],"media_over_session":false,)"
    R"("cursor_external":false,"display_idx":0,"window_hwnd":null,"adapt":null,"audio_layout":"stereo",)"
    R"("loss_recovery":"normal","fec":false,"fec_rs":false})";

json::Result<StreamReq> read_req(std::string_view rec) { return json::from_text<StreamReq>(rec); }
std::string error_of(std::string_view rec) {
  auto r = read_req(rec);
  return r.ok() ? std::string() : r.error().message;
}

// Has no braces, so that five_with can add keys behind it.
constexpr std::string_view kFive = R"("port":1,"codec":"h264","encoder":"auto","width":2,"height":3)";
// Adds the comma only when there is something to append; an empty fragment gives an object of just
// the five required keys.
std::string five_with(std::string_view more) {
  return "{" + std::string(kFive) + (more.empty() ? "" : ",") + std::string(more) + "}";
}

TEST(WireStreamReq, ExampleIsWrittenByteForByte) {
  // Nine fields are set below. The others in the expected text, such as `transmit_audio` true and
  // `quality` balanced, come from the member initialisers, so the text pins those as well.
  StreamReq req;
  req.port = 9000;
  req.codec = std::string(kCodecH264);
  req.encoder = std::string(kEncoderSoftware);
  req.width = 1920;
  req.height = 1080;
  req.fps = 60;
  req.audio_port = 9002;
  req.bitrate_kbps = 20000;
  req.decode_codecs = {std::string(kCodecH264), std::string(kCodecH265)};
  EXPECT_EQ(testing::json_of(req), kExample);
  // The message adds nothing but the outer "StartStream" key around the same record text.
  EXPECT_EQ(text_of(Message::encode(Message::StartStream{req})), "{\"StartStream\":" + std::string(kExample) + "}");
  auto back = read_req(kExample);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), req);
}

TEST(WireStreamReq, DefaultsOfAbsentKeys) {
  auto r = read_req(five_with(""));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Absent keys must read as the initial values of a fresh StreamReq, so only the required fields
  // are set here.
  StreamReq want;
  want.port = 1;
  want.codec = "h264";
  want.encoder = "auto";
  want.width = 2;
  want.height = 3;
  EXPECT_EQ(r.value(), want);
  // Spelled out because the comparison above would still hold if an initialiser changed along with
  // the reader.
  EXPECT_TRUE(r->transmit_audio);
  EXPECT_FALSE(r->fec);
  EXPECT_EQ(r->quality, QualityPreset::balanced);
  EXPECT_EQ(r->audio_layout, ChannelLayout::stereo);
  EXPECT_EQ(r->loss_recovery, GopMode::normal);
  // Array form with the five required values reads the same.
  auto a = read_req(R"([1,"h264","auto",2,3])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), want);
}

TEST(WireStreamReq, EdgeCases) {
  struct Case {
    std::string text;
    // The text "x" stands for some error whose wording is not pinned; anything else must match
    // exactly.
    std::string error;  // empty: reads
  };
  const std::string missing = std::string(json::msg::kMissingField);
  // The port has to fit 16 bits, so 65535 reads and 65536 does not. A width of 2e3 is refused
  // although it is a whole number. A default covers an absent key but not a null, as
  // `transmit_audio` shows, and a repeated key is refused even when both values agree. Undeclared
  // keys are skipped with whatever they hold.
  const Case cases[] = {
      {R"({"port":1,"codec":"h264","width":2})", missing + "`encoder`"},
      {five_with(R"("window_hwnd":null)"), ""},
      {five_with(R"("window_hwnd":-5)"), ""},
      {five_with(R"("adapt":[1280,720])"), ""},
      {five_with(R"("adapt":[1280])"), "x"},
      {five_with(R"("adapt":[1280,720,1])"), "x"},
      {five_with(R"("quality":"Balanced")"),
       "`quality`: " + std::string(json::msg::kUnknownVariant) + "`Balanced`, expected one of `latency`, `balanced`, `quality`"},
      {five_with(R"("quality":{"quality":null})"), ""},
      {five_with(R"("transmit_audio":null)"), "x"},
      {R"({"port":65536,"codec":"h264","encoder":"auto","width":2,"height":3})", "x"},
      {R"({"port":65535,"codec":"h264","encoder":"auto","width":2,"height":3})", ""},
      {R"({"port":-1,"codec":"h264","encoder":"auto","width":2,"height":3})", "x"},
      {R"({"port":1,"codec":"h264","encoder":"auto","width":2.5,"height":3})", "x"},
      {R"({"port":1,"codec":"h264","encoder":"auto","width":2e3,"height":3})", "x"},
      {R"([1,"h264","auto",2])",
       std::string(json::msg::kInvalidLength) + "4, expected struct StreamReq with 24 elements"},
      {R"([1,"h264","auto"])",
       std::string(json::msg::kInvalidLength) + "3, expected struct StreamReq with 24 elements"},
      {five_with(R"("later":{"deep":[{"a":1}]},"codec2":"x")"), ""},
      {five_with(R"("fps":1,"fps":1)"), std::string(json::msg::kDuplicateField) + "`fps`"},
      {"\"StreamReq\"", std::string(json::msg::kInvalidType) + "string \"StreamReq\", expected struct StreamReq"},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.text;
    } else if (c.error == "x") {
      EXPECT_NE(got, "") << c.text;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
  // The table above only shows that these texts read; this checks the values they give. The object
  // form {"quality":null} names the same enum value as the plain string.
  auto neg = read_req(five_with(R"("window_hwnd":-5,"adapt":[1280,720],"quality":{"quality":null})"));
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->window_hwnd, -5);
  EXPECT_EQ(neg->adapt, (SizePair{1280, 720}));
  EXPECT_EQ(neg->quality, QualityPreset::quality);
  const std::string written = testing::json_of(neg.value());
  // Matching both keys in one fragment also pins that they are written next to each other in this
  // order.
  EXPECT_NE(written.find(R"("window_hwnd":-5,"adapt":[1280,720],)"), std::string::npos) << written;
}

TEST(WireStreamReq, GeneratedRequestsInEveryForm) {
  testing::Gen gen(103);
  for (int i = 0; i < 40; ++i) {
    // Each request is drawn from one engine, so the 40 rounds test different values while a rerun
    // repeats them.
    const auto req = gen.make<StreamReq>();
    testing::check_record_forms<StreamReq>(req, [](const std::string& rec) { return read_req(rec); });
  }
}

// The point-one channel counts as a full channel: 5.1 needs 6 and 7.1 needs 8.
TEST(WireStreamReq, ChannelCounts) {
  EXPECT_EQ(channel_count(ChannelLayout::stereo), 2u);
  EXPECT_EQ(channel_count(ChannelLayout::surround51), 6u);
  EXPECT_EQ(channel_count(ChannelLayout::surround71), 8u);
}

}  // namespace
}  // namespace kestrune::core::service::wire
