/*
 * Pins the JSON form of the capability, display and window records, and the choice of display
 * modes. Fixed texts are compared byte for byte when writing and decoded when reading,
 * hand-written fragments then check defaults and error messages, and generated values go through
 * check_record_forms for the object and array forms. The generator has a fixed seed, so a failing
 * value turns up again on the next run. The mode test needs no JSON and calls select_display_modes
 * directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrune-core/service/wire/message.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "service/wire/wire_gen.hpp"

namespace kestrune::core::service::wire {
namespace {

using testing::text_of;

// The comparison is on the text, so the key order here is binding for the writer. Modes are
// two-number arrays, not objects with names.
constexpr std::string_view kCapsExample =
    R"({"StreamCaps":{"codecs":["h265","h264"],"encoders":["nvenc"],"features":["mos","nack","fec","fec_rs",)"
    R"("webrtc","clip","drop","drag-out","terminal"],"displays":[{"idx":0,"name":"DISPLAY","width":2560,)"
    R"("height":1440,"primary":true,"modes":[[2560,1440],[1920,1080]],"virtual_screen":false}]}})";
constexpr std::string_view kWindowsExample = R"({"Windows":[{"hwnd":198844,"title":"Terminal"}]})";

// Gives "" for a text that reads, so one comparison can pin either success or an exact message.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r.ok() ? std::string() : r.error().message;
}

TEST(WireStreamCaps, ExamplesAreWrittenByteForByte) {
  wire::StreamCaps caps;
  caps.codecs = {std::string(kCodecH265), std::string(kCodecH264)};
  caps.encoders = {std::string(kEncoderNvenc)};
  for (auto f : {kFeatureMos, kFeatureNack, kFeatureFec, kFeatureFecRs, kFeatureWebrtc, kFeatureClip, kFeatureDrop,
                 kFeatureDragOut, kFeatureTerminal}) {
    caps.features.emplace_back(f);
  }
  // Filled by position: idx, name, width, height, primary, modes, virtual_screen. Reordering the
  // members of DisplayInfo changes what this line means.
  caps.displays.push_back({0, "DISPLAY", 2560, 1440, true, {{2560, 1440}, {1920, 1080}}, false});
  const Message m = Message::StreamCaps{caps};
  EXPECT_EQ(text_of(Message::encode(m)), kCapsExample);
  // Decodes the literal and not the encoder's output, so a mistake made the same way in both
  // directions still shows.
  auto back = Message::decode(as_bytes(kCapsExample));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value() == m);

  const Message w = Message::Windows{{{198844, "Terminal"}}};
  EXPECT_EQ(text_of(Message::encode(w)), kWindowsExample);
  EXPECT_TRUE(Message::decode(as_bytes(kWindowsExample)).value() == w);
}

TEST(WireStreamCaps, EdgeCases) {
  const std::string missing(json::msg::kMissingField);
  // An empty list counts as present: `encoders` may be [] but not absent, while `features` and
  // `displays` may be left out and then read as empty lists.
  auto caps = json::from_text<wire::StreamCaps>(R"({"codecs":["h264"],"encoders":[]})");
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps->features.empty());
  EXPECT_TRUE(caps->displays.empty());
  EXPECT_EQ(testing::json_of(caps.value()), R"({"codecs":["h264"],"encoders":[],"features":[],"displays":[]})");
  EXPECT_EQ(error_of<wire::StreamCaps>(R"({"codecs":["h264"]})"), missing + "`encoders`");
  // The message counts the one value found against all 4 fields, although two of them have
  // defaults.
  EXPECT_EQ(error_of<wire::StreamCaps>(R"([["h264"]])"),
            std::string(json::msg::kInvalidLength) + "1, expected struct StreamCaps with 4 elements");

  // Feature names the reader does not know are kept, in their order, so an unknown name does not
  // cost the peer the rest of its record.
  auto unknown = json::from_text<wire::StreamCaps>(R"({"codecs":[],"encoders":[],"features":["mos","x-new","nack"]})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->features, (std::vector<std::string>{"mos", "x-new", "nack"}));

  auto d = json::from_text<DisplayInfo>(R"({"idx":1,"name":"n","width":2,"height":3})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), (DisplayInfo{1, "n", 2, 3, false, {}, false}));
  EXPECT_EQ(testing::json_of(d.value()),
            R"({"idx":1,"name":"n","width":2,"height":3,"primary":false,"modes":[],"virtual_screen":false})");
  // Three values stop short of `height`, the fourth and last required field; the three after it
  // have defaults.
  EXPECT_EQ(error_of<DisplayInfo>(R"([1,"n",2])"),
            std::string(json::msg::kInvalidLength) + "3, expected struct DisplayInfo with 7 elements");
  // Each text breaks the pair rule in its own way: three values, one value, a negative number,
  // bare numbers in place of pairs, a fraction. Only the refusal is pinned, not the wording.
  for (std::string_view modes : {"[[1,2,3]]", "[[1]]", "[[-1,2]]", "[1,2]", "[[1,2.5]]"}) {
    EXPECT_NE(error_of<DisplayInfo>(R"({"idx":1,"name":"n","width":2,"height":3,"modes":)" + std::string(modes) + "}"),
              "")
        << modes;
  }

  // The handle is signed and has to keep its sign through reading and writing.
  auto win = json::from_text<WindowInfo>(R"({"hwnd":-42,"title":"t"})");
  ASSERT_TRUE(win.ok());
  EXPECT_EQ(testing::json_of(win.value()), R"({"hwnd":-42,"title":"t"})");
  EXPECT_EQ(error_of<WindowInfo>(R"({"hwnd":1})"), missing + "`title`");
  EXPECT_EQ(error_of<WindowInfo>(R"([1])"),
            std::string(json::msg::kInvalidLength) + "1, expected struct WindowInfo with 2 elements");
  EXPECT_EQ(error_of<WindowInfo>("7"), std::string(json::msg::kInvalidType) + "integer `7`, expected struct WindowInfo");
}

TEST(WireStreamCaps, GeneratedRecordsInEveryForm) {
  testing::Gen gen(104);
  for (int i = 0; i < 30; ++i) {
    testing::check_record_forms<wire::StreamCaps>(gen.make<wire::StreamCaps>(), [](const std::string& t) {
      return json::from_text<wire::StreamCaps>(t);
    });
    testing::check_record_forms<DisplayInfo>(gen.make<DisplayInfo>(),
                                             [](const std::string& t) { return json::from_text<DisplayInfo>(t); });
    testing::check_record_forms<WindowInfo>(gen.make<WindowInfo>(),
                                            [](const std::string& t) { return json::from_text<WindowInfo>(t); });
  }
}

// The loop offers 30 distinct sizes at depth 32, from 100x50 up to 3000x1500. The largest 24 are
// those for i = 30 down to 7, which is why the last one picked is 700x350.
TEST(WireStreamCaps, DisplayModesAreTheLargest24OfTheCurrentDepth) {
  std::vector<DisplayMode> modes;
  for (std::uint32_t i = 1; i <= 30; ++i) {
    modes.push_back({i * 100, i * 50, 32});
    modes.push_back({i * 100, i * 50, 32});  // repeated
    modes.push_back({i * 100 + 1, i * 50, 16});  // other depth
  }
  modes.push_back({0, 100, 32});
  modes.push_back({100, 0, 32});
  const auto picked = select_display_modes(modes, 32);
  ASSERT_EQ(picked.size(), kMaxDisplayModes);
  EXPECT_EQ(picked.front(), (SizePair{3000, 1500}));
  EXPECT_EQ(picked.back(), (SizePair{700, 350}));
  // The strict comparison also rules out repeats, since two equal sizes would have equal areas.
  // The product is taken in 64 bits so that it cannot wrap at 32.
  for (std::size_t i = 1; i < picked.size(); ++i) {
    EXPECT_GT(std::uint64_t{picked[i - 1].first} * picked[i - 1].second,
              std::uint64_t{picked[i].first} * picked[i].second);
  }
  // Unknown current depth: every depth counts.
  const auto all = select_display_modes({{800, 600, 16}, {1024, 768, 32}, {800, 600, 32}}, std::nullopt);
  // 800x600 is offered at depths 16 and 32 but comes out once, so sizes are merged even when no
  // depth filters them.
  EXPECT_EQ(all, (std::vector<SizePair>{{1024, 768}, {800, 600}}));
}

}  // namespace
}  // namespace kestrune::core::service::wire
