// The probe report: its exact text, what makes "ok" false, and that it keeps
// no decoder.

#include <gtest/gtest.h>

#include "kestrune-render/decode/probe_report.hpp"
#include "platform/sim/decoder.hpp"

namespace kestrune::render::decode {
namespace {

using platform::VideoSubtype;
using platform::sim::ScriptedDecoder;
using platform::sim::ScriptedDecoders;

std::string report(bool h264, bool h265, bool av1) {
  auto rec = [](const char* codec, bool ok) {
    return std::string(R"({"codec":")") + codec + R"(","ok":)" + (ok ? "true" : "false") +
           R"(,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]})";
  };
  return "[" + rec("h264", h264) + "," + rec("h265", h265) + "," + rec("av1", av1) + "]";
}

TEST(ProbeReport, ThisMachineDecodesAllThree) {
  EXPECT_EQ(probe_report(),
            R"([{"codec":"h264","ok":true,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]},)"
            R"({"codec":"h265","ok":true,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]},)"
            R"({"codec":"av1","ok":true,"decoder":"mediafoundation","hw":true,"tier":"hwaccel","incompatible_with":[]}])");
}

TEST(ProbeReport, Catalogues) {
  struct Case {
    const char* what;
    bool startup_fails;
    std::vector<std::pair<VideoSubtype, ScriptedDecoder>> catalogue;
    std::string want;
  };
  const ScriptedDecoder sw{.name = "sw"};
  const ScriptedDecoder async{.name = "async", .async = true, .hardware = true};
  const ScriptedDecoder hw{.name = "hw", .hardware = true};
  const std::vector<Case> cases = {
      {"all three, a hardware one among them", false,
       {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, hw}, {VideoSubtype::Av1, sw}}, report(true, true, true)},
      {"a failed start-up makes all false", true,
       {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, sw}, {VideoSubtype::Av1, sw}}, report(false, false, false)},
      {"only asynchronous HEVC", false,
       {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, async}, {VideoSubtype::Av1, sw}}, report(true, false, true)},
      {"no AV1", false, {{VideoSubtype::H264, sw}, {VideoSubtype::Hevc, sw}}, report(true, true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDecoders system;
    for (const auto& [subtype, d] : c.catalogue) system.add(subtype, d);
    if (c.startup_fails) system.fail_startup({0x80004005, "no"});
    DecodeDevice device(system);
    const std::string got = probe_report(device);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find(' '), std::string::npos);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(system.live_decoders(), 0u) << "every decoder found is released at once";
    EXPECT_TRUE(system.starts().empty()) << "no decoder is started";
    if (c.startup_fails) {
      EXPECT_TRUE(system.activations().empty());
    }
  }
}

}  // namespace
}  // namespace kestrune::render::decode
