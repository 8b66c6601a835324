// The codec a play session asks for, from the request, the host's offer and this machine's decoders.

#include <gtest/gtest.h>

#include "app/play/codec_plan.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::play::codec_plan {
namespace {

namespace log = core::log;
using core::service::wire::StreamCaps;
using Texts = std::vector<std::string>;

// Builds a host's offer. Leaving out encoders stands for a host that does not say which encoder
// families it uses.
StreamCaps caps_of(Texts codecs, Texts encoders = {}) {
  StreamCaps c;
  c.codecs = std::move(codecs);
  c.encoders = std::move(encoders);
  return c;
}

// A decoder report in which h265 works except for streams from the amf family, and av1 does not
// work at all.
const std::vector<DecoderProbe> kAmfBreaksH265 = {
    {"h264", true, {}},
    {"h265", true, {"amf"}},
    {"av1", false, {}},
};
// A report that is present but has no usable codec, which is not the same as an empty report: that
// one falls back to h264 and h265.
const std::vector<DecoderProbe> kNothingDecodes = {{"h264", false, {}}, {"h265", false, {}}, {"av1", false, {}}};

TEST(CodecPlan, Table) {
  // In want, the first value is the codec to ask for. The first list is what remains of the host's
  // offer, in the host's order; the second is what this machine decodes, whatever the host offers.
  struct Case {
    const char* name;
    std::string requested;
    bool forced;
    bool native;
    std::vector<DecoderProbe> probe;
    StreamCaps caps;
    CodecPlan want;
    bool degraded;  // the WARN line
  };
  // In the encoder family row the report decodes h264 and h265, but amf is both in the host's list
  // and in h265's bad list, so h265 drops out and auto takes h264. Without the host's list there
  // is nothing to match and h265 stays. A forced codec is kept even when it is outside the allowed
  // list, and without the warning.
  const Case cases[] = {
      {"fallback player: h264 only, auto", "auto", false, false, {}, caps_of({"h264", "h265", "av1"}),
       {"h264", {"h264"}, {"h264"}}, false},
      {"fallback player: av1 degraded", "av1", false, false, {}, caps_of({"h264", "h265", "av1"}),
       {"h264", {"h264"}, {"h264"}}, true},
      {"fallback player: av1 forced", "av1", true, false, {}, caps_of({"h264", "h265", "av1"}),
       {"av1", {"h264"}, {"h264"}}, false},
      {"viewer without a report", "auto", false, true, {}, caps_of({"av1", "h265", "h264"}),
       {"h265", {"h265", "h264"}, {"h264", "h265"}}, false},
      {"encoder family the decoder cannot take", "auto", false, true, kAmfBreaksH265,
       caps_of({"h264", "h265", "av1"}, {"amf", "nvenc"}), {"h264", {"h264"}, {"h264", "h265"}}, false},
      {"no encoder list keeps the codec", "auto", false, true, kAmfBreaksH265, caps_of({"h264", "h265", "av1"}),
       {"h265", {"h264", "h265"}, {"h264", "h265"}}, false},
      {"nothing decodes: auto", "auto", false, true, kNothingDecodes, caps_of({"h264", "h265"}), {"h264", {}, {}},
       false},
      {"nothing decodes: the request stands", "h265", false, true, kNothingDecodes, caps_of({"h264", "h265"}),
       {"h265", {}, {}}, false},
      {"names are case-sensitive", "H264", false, false, {}, caps_of({"h264"}), {"h264", {"h264"}, {"h264"}}, true},
      {"forced codec the host does not offer", "av1", true, true, {}, caps_of({"h264"}),
       {"av1", {"h264"}, {"h264", "h265"}}, false},
      {"empty request is auto", "", false, true, {}, caps_of({"av1", "h265", "h264"}),
       {"h265", {"h265", "h264"}, {"h264", "h265"}}, false},
      {"an offered request is kept", "h264", false, true, {}, caps_of({"h265", "h264"}),
       {"h264", {"h265", "h264"}, {"h264", "h265"}}, false},
  };
  for (const auto& c : cases) {
    // A new sink for each row, so the count covers a single call.
    log::CaptureSink cap;
    EXPECT_EQ(plan(c.requested, c.forced, c.native, c.probe, c.caps), c.want) << c.name;
    EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kLogDegraded), c.degraded ? 1u : 0u) << c.name;
  }
}

TEST(CodecPlan, LogRecordsNameWhatWasDroppedAndWhy) {
  log::CaptureSink cap;
  plan("auto", false, true, kAmfBreaksH265, caps_of({"h264", "h265", "av1"}, {"amf", "nvenc"}));
  // Only h265 is logged as dropped. The host offers av1 too, but the report cannot decode it, so
  // it was never a candidate.
  ASSERT_EQ(cap.count(log::Level::Info, kLogTarget, kLogDropped), 1u) << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kLogDropped, {{"codec", "h265"}, {"bad", R"(["amf"])"}}));

  cap.clear();
  plan("av1", false, false, {}, caps_of({"h264", "h265", "av1"}));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kLogDegraded,
                           {{"requested", "av1"}, {"allowed", R"(["h264"])"}, {"picked", "h264"}}))
      << cap.dump();

  // Nothing survived: the request stands, silently.
  cap.clear();
  plan("h265", false, true, kNothingDecodes, caps_of({"h264", "h265"}));
  EXPECT_TRUE(cap.records().empty()) << cap.dump();
}

TEST(CodecPlan, OnlyTheFirstUsableRecordOfACodecCounts) {
  const StreamCaps caps = caps_of({"h265"}, {"amf"});
  // A failed record is passed over; the first ok one decides, later ones are not read.
  const std::vector<DecoderProbe> first_clean = {{"h265", false, {"amf"}}, {"h265", true, {}}, {"h265", true, {"amf"}}};
  // One shared family is enough to reject: the host names only amf, and vaapi is in the bad list
  // without a match. The log record still gives the whole bad list.
  const std::vector<DecoderProbe> first_bad = {{"h265", true, {"vaapi", "amf"}}, {"h265", true, {}}};
  const Texts d = {"h265"};
  EXPECT_TRUE(decoder_compatible(d, first_clean, caps, "h265"));
  // Created after the first check, so it records only the call that rejects h265.
  log::CaptureSink cap;
  EXPECT_FALSE(decoder_compatible(d, first_bad, caps, "h265"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kLogDropped, {{"bad", R"(["vaapi", "amf"])"}}));
  // Duplicates of the report stay in the decodable set.
  EXPECT_EQ(plan("auto", false, true, first_clean, caps).decodable, (Texts{"h265", "h265"}));
  // A codec with no usable record but in the set passes; one outside the set never does.
  EXPECT_TRUE(decoder_compatible({"h264"}, {}, caps, "h264"));
  EXPECT_FALSE(decoder_compatible({"h264"}, {}, caps, "H264"));
  EXPECT_FALSE(decoder_compatible({}, {}, caps, "h264"));
}

TEST(CodecPlan, PreferredCodec) {
  struct Case {
    Texts list;
    std::string want;
  };
  // The ranking is av1, h265, h264, wherever they stand in the list. Unknown names and other
  // letter cases are passed over, and h264 is the answer when nothing matches.
  const Case cases[] = {
      {{}, "h264"},
      {{"vp9"}, "h264"},
      {{"h264", "h265"}, "h265"},
      {{"h264", "av1", "h265"}, "av1"},
      {{"AV1", "H265"}, "h264"},
  };
  for (const auto& c : cases) EXPECT_EQ(preferred_codec(c.list), c.want) << c.list.size();
}

}  // namespace
}  // namespace kestrune::app::play::codec_plan
