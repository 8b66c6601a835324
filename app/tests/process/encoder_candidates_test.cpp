// The encoder candidate list of a stream start.

#include <gtest/gtest.h>

#include <string>

#include "app/process/encoder_candidates.hpp"
#include "app/process/encoder_listing.hpp"

namespace kestrune::app::process {
namespace {

using E = EncoderBackend;
using C = CaptureKind;
using List = std::vector<Candidate>;

// Pins the order in which encoder and capture pairs are tried when a stream starts. Each case
// fills a CandidateInputs through inputs(), changes the few fields it is about, and compares the
// whole list from fallback_candidates, so a wrong order fails as much as a missing pair. The last
// test fills a CandidateList directly to reach its bound.
const std::string kListing =
    " h264_nvenc hevc_nvenc av1_nvenc h264_amf hevc_amf h264_qsv libx264 libx265 h264_vaapi h264_vulkan\n";

CandidateInputs inputs(E planned, C capture, VideoCodec codec = VideoCodec::H264) {
  CandidateInputs in;
  in.planned_encoder = planned;
  in.planned_capture = capture;
  in.listing = kListing;
  in.listed = handlers::listed_encoders(kListing);
  in.codec = codec;
  return in;
}

TEST(EncoderCandidatesTest, PlannedNvencOnDdagrab) {
  const std::string listing = " h264_nvenc h264_amf h264_qsv libx264\n";
  auto in = inputs(E::Nvenc, C::Ddagrab);
  // The raw text and the set parsed from it travel as two fields, so both are replaced; otherwise
  // the set would still describe kListing.
  in.listing = listing;
  in.listed = handlers::listed_encoders(listing);
  // Ddagrab ends with an extra software entry on Gdigrab, a last resort that changes the capture
  // too.
  EXPECT_EQ(fallback_candidates(in).to_vector(),
            (List{{E::Nvenc, C::Ddagrab}, {E::Amf, C::Ddagrab}, {E::Qsv, C::Ddagrab}, {E::Software, C::Ddagrab},
                  {E::Software, C::Gdigrab}}));
}

TEST(EncoderCandidatesTest, TheRules) {
  struct Case {
    const char* what;
    CandidateInputs in;
    List expected;
  };
  std::vector<Case> cases;
  {
    auto in = inputs(E::Vaapi, C::X11grab);
    cases.push_back({"every usable kind after the plan", in,
                     {{E::Vaapi, C::X11grab}, {E::Nvenc, C::X11grab}, {E::Amf, C::X11grab}, {E::Qsv, C::X11grab},
                      {E::Vulkan, C::X11grab}, {E::Software, C::X11grab}}});
  }
  {
    auto in = inputs(E::Software, C::X11grab);
    in.confirmed = std::vector<E>{E::Amf, E::Software};
    // The plan leads even when it is Software, which otherwise comes last. NVENC, QSV and the rest
    // are listed but not confirmed, so they drop out.
    cases.push_back({"confirmed set", in, {{E::Software, C::X11grab}, {E::Amf, C::X11grab}}});
  }
  {
    auto in = inputs(E::Nvenc, C::X11grab);
    in.native_nvenc_failed = true;
    cases.push_back({"native NVENC failure, NVENC planned", in,
                     {{E::Amf, C::X11grab}, {E::Qsv, C::X11grab}, {E::Vaapi, C::X11grab}, {E::Vulkan, C::X11grab},
                      {E::Software, C::X11grab}}});
  }
  {
    auto in = inputs(E::Amf, C::X11grab);
    in.native_nvenc_failed = true;
    cases.push_back({"native NVENC failure, AMF planned", in,
                     {{E::Amf, C::X11grab}, {E::Qsv, C::X11grab}, {E::Vaapi, C::X11grab}, {E::Vulkan, C::X11grab},
                      {E::Software, C::X11grab}}});
  }
  {
    auto in = inputs(E::Nvenc, C::X11grab);
    in.native_nvenc_failed = true;
    in.confirmed = std::vector<E>{E::Nvenc};
    // Confirmation outweighs the native failure. Software follows although the confirmed set lacks
    // it.
    cases.push_back({"native failure but NVENC confirmed", in, {{E::Nvenc, C::X11grab}, {E::Software, C::X11grab}}});
  }
  {
    auto in = inputs(E::Amf, C::Ddagrab);
    cases.push_back({"ddagrab drops VA-API and Vulkan", in,
                     {{E::Amf, C::Ddagrab}, {E::Nvenc, C::Ddagrab}, {E::Qsv, C::Ddagrab}, {E::Software, C::Ddagrab},
                      {E::Software, C::Gdigrab}}});
  }
  {
    auto in = inputs(E::Nvenc, C::X11grab, VideoCodec::Av1);
    cases.push_back({"AV1: only NVENC lists it, no software", in, {{E::Nvenc, C::X11grab}}});
  }
  {
    auto in = inputs(E::Amf, C::X11grab, VideoCodec::Hevc);
    // The listing holds hevc_nvenc, hevc_amf and libx265 but no HEVC name for QSV, VA-API or
    // Vulkan, which leaves three pairs.
    cases.push_back({"HEVC: kinds without it are skipped", in,
                     {{E::Amf, C::X11grab}, {E::Nvenc, C::X11grab}, {E::Software, C::X11grab}}});
  }
  for (const auto& c : cases) EXPECT_EQ(fallback_candidates(c.in).to_vector(), c.expected) << c.what;
  EXPECT_TRUE(names_nvenc("OpenEncodeSessionEx failed: nvEnc"));
  EXPECT_TRUE(names_nvenc("h264_nvenc: no device"));
  // The match depends on case: all capitals do not count.
  EXPECT_FALSE(names_nvenc("NVENC"));
}

TEST(EncoderCandidatesTest, AnEleventhCandidateIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CandidateList list;
  // Equal pairs are not merged, so ten pushes of one pair fill the list.
  for (int i = 0; i < 10; ++i) list.push({E::Software, C::X11grab});
  EXPECT_EQ(list.size(), 10u);
  EXPECT_DEATH(list.push({E::Software, C::X11grab}), std::string(kCandidateBoundFatal));
}

}  // namespace
}  // namespace kestrune::app::process
