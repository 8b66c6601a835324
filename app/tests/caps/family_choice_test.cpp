// The encoder family and codec choice of a stream start, against a stand-in
// ffmpeg whose listing and passing test encodes each case picks.

#include <gtest/gtest.h>

#include "app/caps/encoder_kind.hpp"
#include "app/caps/family_choice.hpp"
#include "caps/fake_tools.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"

namespace kestrune::app::caps {
namespace {

using testing::FakeFfmpeg;
using testing::listing_of;
namespace log = core::log;

// parse_kind compares the whole text as it stands, without case folding or trimming, so "NVENC",
// "QSV" and " nvenc" come back as Auto just like the empty text. Auto is also the answer for an
// encoder's name such as "x264", so a misspelt family is not reported as an error. Two families
// have a second spelling: "quicksync" for Qsv and "mediafoundation" for MediaFoundation.
TEST(EncoderKindTest, TextsSelectFamiliesExactly) {
  const struct {
    std::string_view text;
    EncoderKind kind;
  } cases[] = {
      {"nvenc", EncoderKind::Nvenc},   {"NVENC", EncoderKind::Auto},         {"amf", EncoderKind::Amf},
      {"vaapi", EncoderKind::Vaapi},   {"qsv", EncoderKind::Qsv},            {"quicksync", EncoderKind::Qsv},
      {"QSV", EncoderKind::Auto},      {"videotoolbox", EncoderKind::VideoToolbox},
      {"vulkan", EncoderKind::Vulkan}, {"mf", EncoderKind::MediaFoundation}, {"mediafoundation", EncoderKind::MediaFoundation},
      {"rkmpp", EncoderKind::Rkmpp},   {"software", EncoderKind::Software},  {"", EncoderKind::Auto},
      {"auto", EncoderKind::Auto},     {" nvenc", EncoderKind::Auto},        {"x264", EncoderKind::Auto},
  };
  // The text is printed between quotes because an empty text or a leading space would not show in
  // the failure message otherwise.
  for (const auto& c : cases) EXPECT_EQ(parse_kind(c.text), c.kind) << "'" << c.text << "'";
  EXPECT_EQ(display_name(EncoderKind::Auto), "Auto");
  EXPECT_EQ(display_name(EncoderKind::Qsv), "Intel QuickSync");
  EXPECT_EQ(display_name(EncoderKind::Software), "Software (CPU)");
  // Of the two texts that parse to this family, "mf" and "mediafoundation", kind_text writes the
  // long one, so its output parses back to the same family.
  EXPECT_EQ(kind_text(EncoderKind::MediaFoundation), "mediafoundation");
}

// encoder_name puts family and codec together into the name ffmpeg uses. The result is optional:
// it is empty where the family has no encoder for the codec, and callers have to check that before
// they search a listing for the name.
TEST(EncoderKindTest, EncoderNamesAndTheFamiliesWithoutAv1) {
  EXPECT_EQ(encoder_name(EncoderKind::Nvenc, VideoCodec::Hevc), "hevc_nvenc");
  EXPECT_EQ(encoder_name(EncoderKind::MediaFoundation, VideoCodec::H264), "h264_mf");
  EXPECT_EQ(encoder_name(EncoderKind::Software, VideoCodec::Av1), "libsvtav1");
  // These two families have an HEVC encoder but none for AV1, so an AV1 request cannot be served
  // by them whatever the listing says.
  for (EncoderKind k : {EncoderKind::VideoToolbox, EncoderKind::Rkmpp}) {
    EXPECT_FALSE(encoder_name(k, VideoCodec::Av1)) << display_name(k);
    EXPECT_TRUE(encoder_name(k, VideoCodec::Hevc)) << display_name(k);
  }
  // Auto is a request and not a family, so it has no encoder name for these codecs; it has to be
  // turned into a real family first.
  for (VideoCodec c : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
    EXPECT_FALSE(encoder_name(EncoderKind::Auto, c));
  }
}

// Neither parser fails on unknown text. parse_capture falls back to X11grab, even for "ddagrab"
// and for "GDIGRAB" in upper case, and parse_codec falls back to H.264.
TEST(EncoderKindTest, CaptureAndCodecTexts) {
  // Every text but the two that name themselves is this platform's display capture.
  for (std::string_view t : {"", "x11grab", "ddagrab", "kmsgrab", "auto", "GDIGRAB"}) {
    EXPECT_EQ(parse_capture(t), CaptureInput::X11grab) << t;
  }
  EXPECT_EQ(parse_capture("gdigrab"), CaptureInput::Gdigrab);
  EXPECT_EQ(parse_capture("avfoundation"), CaptureInput::AvFoundation);
  EXPECT_EQ(parse_codec("av1"), VideoCodec::Av1);
  EXPECT_EQ(parse_codec("h265"), VideoCodec::Hevc);
  // Only "h265" selects HEVC. The text "hevc" is unknown here and becomes H.264, which the stream
  // start case "hevc asks for H.264" depends on.
  EXPECT_EQ(parse_codec("hevc"), VideoCodec::H264);
  EXPECT_EQ(parse_codec("H265"), VideoCodec::H264);
  EXPECT_EQ(parse_codec(""), VideoCodec::H264);
}

// pick_kind returns the preferred family if it is among the given kinds, and otherwise the first
// of a fixed preference order that is. The order of the given list does not count: {Vaapi, Qsv}
// gives Qsv. An empty list gives Software, even when NVENC was preferred.
TEST(FamilyChoiceTest, PickKindAndTheTwoOrders) {
  using K = EncoderKind;
  const struct {
    K preferred;
    std::vector<K> kinds;
    K expected;
  } cases[] = {
      {K::Nvenc, {}, K::Software},
      {K::Auto, {}, K::Software},
      {K::Amf, {K::Qsv}, K::Qsv},
      {K::Auto, {K::Vaapi, K::Qsv}, K::Qsv},  // preference order: QuickSync before VA-API
      {K::Software, {K::Vaapi, K::Qsv}, K::Qsv},
      {K::Vaapi, {K::Vaapi, K::Qsv}, K::Vaapi},
      {K::Auto, {K::Rkmpp, K::Software}, K::Rkmpp},
  };
  // Software gets no special treatment as a preference: with {Vaapi, Qsv} it is not on offer, so
  // the hardware family Qsv is picked instead.
  for (const auto& c : cases) EXPECT_EQ(pick_kind(c.preferred, c.kinds), c.expected) << display_name(c.preferred);
  // The listing order: VA-API before QuickSync, Vulkan before VideoToolbox.
  const auto all = listing_of({"h264_qsv", "h264_vaapi", "hevc_videotoolbox", "h264_vulkan", "libx264", "h264_nvenc"});
  // The result follows listed_kinds' own order and not that of the text: h264_qsv is the first
  // line but Qsv comes third. One encoder is enough to count a family, as hevc_videotoolbox shows,
  // which is there without an H.264 encoder beside it.
  EXPECT_EQ(listed_kinds(all),
            (std::vector<K>{K::Nvenc, K::Vaapi, K::Qsv, K::Vulkan, K::VideoToolbox, K::Software}));
}

// viewer_codec has the last word over the codec the host resolved. With no decoders given the
// resolved codec stands, and it also stands when the viewer can decode it: Hevc with {"av1",
// "h265"} stays Hevc. Otherwise the codec comes from the viewer's list, but not simply from its
// first text: Hevc with {"av1", "vp9"} gives H.264 and not AV1, because "vp9" counts as H.264.
TEST(FamilyChoiceTest, ViewerDecodersDecideTheCodecLast) {
  const struct {
    VideoCodec resolved;
    std::vector<std::string> decoders;
    VideoCodec expected;
  } cases[] = {
      {VideoCodec::H264, {}, VideoCodec::H264},
      {VideoCodec::H264, {"h265"}, VideoCodec::Hevc},
      {VideoCodec::Hevc, {"av1", "vp9"}, VideoCodec::H264},
      {VideoCodec::Hevc, {"av1", "h265"}, VideoCodec::Hevc},
      {VideoCodec::H264, {"av1", "h265"}, VideoCodec::Av1},
      {VideoCodec::Av1, {"vp9"}, VideoCodec::H264},
      {VideoCodec::H264, {"vp9"}, VideoCodec::H264},  // "vp9" stands for H.264
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_codec(c.resolved, c.decoders), c.expected);
}

// One stream start and what must come of it. The pick is the family chosen from names, listing and
// record before it has been tried; the family is the one left after the checks. They differ when
// the pick does not work, for example pick Qsv and family Vaapi when h264_qsv fails its test
// encode and h264_vaapi passes.
struct ChoiceCase {
  std::string name;
  std::vector<std::string> listed;
  std::vector<std::string> passing;
  FamilyRequest request;
  std::optional<LocalCaps> record;
  EncoderKind pick;
  EncoderKind family;
  VideoCodec codec;
  // Listing starts are not counted here, and neither is NVENC, which is judged by its runtime
  // without starting ffmpeg.
  std::size_t test_encodes;  // how many the stand-in ran
  // The message that must be logged once. Without a value, the case demands that neither the
  // refined nor the degrade message appears.
  std::optional<std::string> log;
};

// Runs choose_family against a listing, a set of passing encoders and an optional record. The
// default context offers an NVENC runtime without codecs, so a listed NVENC can be picked in these
// cases but does not survive as the final family.
TEST(FamilyChoiceTest, StreamStartCases) {
  // This record knows AMF and software but not NVENC. With "NVENC", which parses as Auto, the pick
  // by name would be NVENC and the record changes it to AMF. With "nvenc" the family was asked for
  // by name, so the pick stays NVENC and AMF is reached only because the runtime offers nothing.
  LocalCaps amf_record{"linux", {{"amf", "ffmpeg", {"h264"}}, {"software", "ffmpeg", {"h264", "h265", "av1"}}}, {}};
  // The test encode counts follow from the walk. For "h265 that fails becomes H.264", libx265
  // fails and libx264 passes, which makes 2. For "h265 that works stays", both h264_amf and
  // hevc_amf are tried, again 2. For "viewer decodes only h265", libx264 is the single test, and
  // the viewer's choice then changes the codec to HEVC without a further test, although libx265 is
  // not listed.
  const std::vector<ChoiceCase> cases = {
      {"upper-case NVENC is automatic and the record refines it", {"h264_nvenc", "h264_amf", "libx264"}, {"h264_amf"},
       {.encoder = "NVENC"}, amf_record, EncoderKind::Amf, EncoderKind::Amf, VideoCodec::H264, 1,
       std::string(kRefinedLog)},
      {"lower-case nvenc is not refined", {"h264_nvenc", "h264_amf", "libx264"}, {"h264_amf"},
       {.encoder = "nvenc"}, amf_record, EncoderKind::Nvenc, EncoderKind::Amf, VideoCodec::H264, 1, std::nullopt},
      {"empty listing: software without a test encode", {}, {}, {.encoder = "nvenc"}, std::nullopt,
       EncoderKind::Software, EncoderKind::Software, VideoCodec::H264, 0, std::nullopt},
      {"only h264_qsv, empty encoder", {"h264_qsv"}, {}, {}, std::nullopt, EncoderKind::Qsv, EncoderKind::Software,
       VideoCodec::H264, 1, std::nullopt},
      {"only h264_qsv, amf asked", {"h264_qsv"}, {"h264_qsv"}, {.encoder = "amf"}, std::nullopt, EncoderKind::Qsv,
       EncoderKind::Qsv, VideoCodec::H264, 1, std::nullopt},
      {"software asked, none listed: first hardware family", {"h264_vaapi", "h264_qsv"}, {"h264_qsv"},
       {.encoder = "software"}, std::nullopt, EncoderKind::Qsv, EncoderKind::Qsv, VideoCodec::H264, 1, std::nullopt},
      {"ddagrab with vaapi degrades", {"h264_vaapi", "h264_nvenc"}, {}, {.encoder = "vaapi", .capture = CaptureInput::Ddagrab},
       // The check after the pick walks the whole listing again.
       std::nullopt, EncoderKind::Nvenc, EncoderKind::Software, VideoCodec::H264, 1, std::string(kDegradeLog)},
      {"the host default stands for an empty request", {"h264_amf", "h264_qsv", "libx264"}, {"h264_amf", "libx264"},
       {.host_encoder = "amf"}, std::nullopt, EncoderKind::Amf, EncoderKind::Amf, VideoCodec::H264, 1, std::nullopt},
      {"a failing family falls to the next that works", {"h264_qsv", "h264_vaapi", "libx264"}, {"h264_vaapi"}, {},
       std::nullopt, EncoderKind::Qsv, EncoderKind::Vaapi, VideoCodec::H264, 2, std::nullopt},
      {"hevc asks for H.264", {"libx264", "libx265"}, {"libx264", "libx265"}, {.encoder = "software", .codec = "hevc"},
       std::nullopt, EncoderKind::Software, EncoderKind::Software, VideoCodec::H264, 1, std::nullopt},
      {"h265 that fails becomes H.264", {"libx264", "libx265"}, {"libx264"}, {.codec = "h265"}, std::nullopt,
       EncoderKind::Software, EncoderKind::Software, VideoCodec::H264, 2, std::nullopt},
      {"h265 that works stays", {"h264_amf", "hevc_amf"}, {"h264_amf", "hevc_amf"}, {.codec = "h265"}, std::nullopt,
       EncoderKind::Amf, EncoderKind::Amf, VideoCodec::Hevc, 2, std::nullopt},
      {"viewer decodes only h265", {"libx264"}, {"libx264"}, {.decode_codecs = {"h265"}}, std::nullopt,
       EncoderKind::Software, EncoderKind::Software, VideoCodec::Hevc, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFfmpeg fake(app::testing::test_dir() / std::to_string(&c - cases.data()), listing_of(c.listed), c.passing);
    // A fresh cache for each case keeps results of an earlier case from sparing a test encode and
    // lowering the count.
    process::ProbeCache cache;
    log::CaptureSink logs;
    // A null pointer means that no local probe has been recorded yet. The pointer refers into the
    // case itself, which outlives the call.
    const LocalCaps* record = c.record ? &*c.record : nullptr;
    const auto choice = choose_family(fake.context(cache), c.request, record);
    EXPECT_EQ(choice.pick, c.pick) << display_name(choice.pick);
    EXPECT_EQ(choice.family, c.family) << display_name(choice.family);
    EXPECT_EQ(choice.codec, c.codec);
    EXPECT_EQ(fake.test_encodes().size(), c.test_encodes);
    if (c.log) {
      // A degrade is logged as a warning because the asked family could not be used; a refinement
      // by the record is plain information.
      const auto level = *c.log == kDegradeLog ? log::Level::Warn : log::Level::Info;
      EXPECT_EQ(logs.count(level, kHandlersTarget, *c.log), 1u) << logs.dump();
    } else {
      EXPECT_EQ(logs.count(log::Level::Info, kHandlersTarget, kRefinedLog), 0u);
      EXPECT_EQ(logs.count(log::Level::Warn, kHandlersTarget, kDegradeLog), 0u);
    }
  }
}

// Both messages carry display names such as "VA-API" and not the request texts. The two starts can
// share one sink because each check looks for a different message.
TEST(FamilyChoiceTest, TheLogRecordsNameTheFamilies) {
  FakeFfmpeg fake(app::testing::test_dir(), listing_of({"h264_vaapi", "h264_nvenc"}));
  process::ProbeCache cache;
  log::CaptureSink logs;
  (void)choose_family(fake.context(cache), {.encoder = "vaapi", .capture = CaptureInput::Ddagrab}, nullptr);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersTarget, kDegradeLog,
                            {{"original", "VA-API"}, {"resolved", "NVIDIA NVENC"}}))
      << logs.dump();
  // The listing has no QuickSync encoder, yet probe_pick is QuickSync: the refined pick is taken
  // from the record. The name_pick field is what the listing alone would give, NVENC before
  // VA-API.
  LocalCaps record{"linux", {{"qsv", "ffmpeg", {"h264"}}}, {}};
  (void)choose_family(fake.context(cache), {}, &record);
  EXPECT_TRUE(logs.contains(log::Level::Info, kHandlersTarget, kRefinedLog,
                            {{"name_pick", "NVIDIA NVENC"}, {"probe_pick", "Intel QuickSync"}}))
      << logs.dump();
}

// For NVENC the list of codecs from the runtime takes the place of a test encode.
TEST(FamilyChoiceTest, NvencIsJudgedByTheRuntimeNotByATestEncode) {
  // No encoder is set to pass, so NVENC could not be the final family if it depended on a test
  // encode.
  FakeFfmpeg fake(app::testing::test_dir(), listing_of({"h264_nvenc", "hevc_nvenc", "libx264"}));
  process::ProbeCache cache;
  // HEVC comes first on purpose: the fallback codec below is the first entry of this list, and
  // H.264 is not in it.
  auto ctx = fake.context(cache, [] { return std::vector<VideoCodec>{VideoCodec::Hevc, VideoCodec::Av1}; });
  const auto choice = choose_family(ctx, {.codec = "av1"}, nullptr);
  EXPECT_EQ(choice.family, EncoderKind::Nvenc);
  // AV1 is not listed for NVENC; H.264 is listed but not in the runtime: the runtime's first.
  EXPECT_EQ(choice.codec, VideoCodec::Hevc);
  EXPECT_TRUE(fake.test_encodes().empty());
}

// The record's encoder entries become families in the record's order. An id that names no family,
// such as "bogus", is dropped without affecting its neighbours.
TEST(FamilyChoiceTest, ProbeKindsReadTheRecord) {
  // A missing record gives no value, while the empty record at the end gives an empty list.
  // Callers must keep the two apart: the first means nothing is known, the second that nothing was
  // found.
  EXPECT_FALSE(probe_kinds(nullptr));
  EXPECT_FALSE(probe_kinds_for(nullptr, VideoCodec::H264));
  LocalCaps record{"linux",
                   {{"vaapi", "ffmpeg", {"h264", "h265"}}, {"bogus", "ffmpeg", {"h264"}}, {"software", "ffmpeg", {"h264", "h265", "av1"}}},
                   {}};
  EXPECT_EQ(*probe_kinds(&record), (std::vector<EncoderKind>{EncoderKind::Vaapi, EncoderKind::Software}));
  // The codec filter looks at each entry's own codec list. VA-API has h264 and h265 here, so it
  // drops out for AV1 and stays for HEVC.
  EXPECT_EQ(*probe_kinds_for(&record, VideoCodec::Av1), (std::vector<EncoderKind>{EncoderKind::Software}));
  EXPECT_EQ(*probe_kinds_for(&record, VideoCodec::Hevc),
            (std::vector<EncoderKind>{EncoderKind::Vaapi, EncoderKind::Software}));
  LocalCaps empty{"linux", {}, {}};
  EXPECT_TRUE(probe_kinds(&empty)->empty());
}

TEST(FamilyChoiceTest, CandidateListOfTheFfmpegRoad) {
  using K = EncoderKind;
  using C = CaptureInput;
  const auto every = listing_of({"h264_nvenc", "h264_amf", "h264_vaapi", "h264_qsv", "h264_videotoolbox", "h264_vulkan",
                                 "h264_mf", "h264_rkmpp", "libx264"});
  FamilyChoice choice;
  choice.listing = every;
  choice.kinds = listed_kinds(every);
  choice.family = K::Nvenc;
  choice.capture = C::Ddagrab;
  choice.codec = VideoCodec::H264;
  const auto list = ffmpeg_candidates(choice, nullptr, false).to_vector();
  const std::vector<process::Candidate> expected = {
      {K::Nvenc, C::Ddagrab},           {K::Amf, C::Ddagrab},   {K::Qsv, C::Ddagrab},
      {K::VideoToolbox, C::Ddagrab},    {K::MediaFoundation, C::Ddagrab}, {K::Rkmpp, C::Ddagrab},
      {K::Software, C::Ddagrab},        {K::Software, C::Gdigrab}};
  // Nine families are listed. Under ddagrab VA-API and Vulkan drop out, which leaves seven pairs,
  // and software with gdigrab follows as the last resort, which makes eight.
  EXPECT_EQ(list, expected);

  // The worker's own example: NVENC, AMF, QuickSync and software listed.
  const auto four = listing_of({"h264_nvenc", "h264_amf", "h264_qsv", "libx264"});
  FamilyChoice fewer = choice;
  fewer.listing = four;
  // The kinds are derived from the listing, so they are computed again when the copied choice gets
  // another listing.
  fewer.kinds = listed_kinds(four);
  EXPECT_EQ(ffmpeg_candidates(fewer, nullptr, false).to_vector(),
            (std::vector<process::Candidate>{{K::Nvenc, C::Ddagrab},
                                             {K::Amf, C::Ddagrab},
                                             {K::Qsv, C::Ddagrab},
                                             {K::Software, C::Ddagrab},
                                             {K::Software, C::Gdigrab}}));
  // Each kept only when it can encode the codec: AV1 only from AMF here.
  fewer.listing = listing_of({"h264_nvenc", "av1_amf", "h264_qsv", "libx264"});
  fewer.codec = VideoCodec::Av1;
  // The chosen NVENC stays at the front although av1_nvenc is not listed: the codec filter applies
  // to the families after it. Software has no libsvtav1 in this listing, so its ddagrab pair and
  // its gdigrab pair both go.
  EXPECT_EQ(ffmpeg_candidates(fewer, nullptr, false).to_vector(),
            (std::vector<process::Candidate>{{K::Nvenc, C::Ddagrab}, {K::Amf, C::Ddagrab}}));

  // A record limits the list; a failed NVENC start without NVENC in it
  // drops the first pair.
  LocalCaps record{"linux", {{"qsv", "ffmpeg", {"h264"}}, {"software", "ffmpeg", {"h264"}}}, {}};
  // The full listing still holds nine families, but the record leaves only QuickSync and software.
  // The last argument reports the failed NVENC start.
  EXPECT_EQ(ffmpeg_candidates(choice, &record, true).to_vector(),
            (std::vector<process::Candidate>{{K::Qsv, C::Ddagrab}, {K::Software, C::Ddagrab}, {K::Software, C::Gdigrab}}));
  // Here the capture is x11grab: no gdigrab pair, VA-API and Vulkan stay.
  choice.capture = C::X11grab;
  choice.family = K::Vaapi;
  const auto here = ffmpeg_candidates(choice, nullptr, false).to_vector();
  // front() and back() are undefined on an empty vector, so the test has to stop here if the list
  // is empty.
  ASSERT_FALSE(here.empty());
  EXPECT_EQ(here.front(), (process::Candidate{K::Vaapi, C::X11grab}));
  EXPECT_EQ(here.back(), (process::Candidate{K::Software, C::X11grab}));
  // Each of the nine listed families appears once. VA-API moves to the front without being
  // repeated later, and software has no second pair.
  EXPECT_EQ(here.size(), 9u);
}

}  // namespace
}  // namespace kestrune::app::caps
