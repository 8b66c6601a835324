// The pattern through the road's compression: the host's libx264 settings
// at a modest bitrate, the viewer's decoder, and the viewer's fitting into a
// larger window; the strips must still read and the reference area match.

#include <gtest/gtest.h>

#include "support/picture_ops.hpp"
#include "tools/e2e/codec/host_encoder.hpp"
#include "tools/e2e/codec/viewer_decoder.hpp"
#include "tools/e2e/strip_reader.hpp"
#include "tools/e2e/yardstick/yardstick_run.hpp"

namespace kestrune::tools::e2e {
namespace {

// What the road's test allows between the host's picture and the viewer's.
constexpr double kMatchLimit = 24;

// Compares whole strings, so the order of the arguments counts as well. The two shapes differ in
// frame rate, bitrate and the last flag, which shows up as -g 120 with veryfast against -g 30 with
// ultrafast.
TEST(HostEncoderSettings, AreTheHostsCommandLineForTheStream) {
  const auto desktop = host_encoder_settings({1280, 720, 60, 4000, false});
  ASSERT_TRUE(desktop) << desktop.error();
  EXPECT_EQ(desktop->encoder, "libx264");
  EXPECT_EQ(desktop->pix_fmt, "yuv420p");
  EXPECT_EQ(desktop->arguments, "-c:v libx264 -b:v 4000k -g 120 -preset veryfast -tune zerolatency -pix_fmt yuv420p");
  const auto game = host_encoder_settings({1280, 720, 30, 2500, true});
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->arguments, "-c:v libx264 -b:v 2500k -g 30 -preset ultrafast -tune zerolatency -pix_fmt yuv420p");
  // The same values as key and value pairs, in this order; the encoder's name and the pixel format
  // are not among them.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"b", "2500k"}, {"g", "30"}, {"preset", "ultrafast"}, {"tune", "zerolatency"}};
  EXPECT_EQ(game->options, options);
}

TEST(Compression, StripAndReferenceSurviveTheHostsEncodingAt4Mbits) {
  const StreamShape shape{1280, 720, 60, 4000, false};
  const auto settings = host_encoder_settings(shape);
  ASSERT_TRUE(settings) << settings.error();
  auto encoder = HostEncoder::open(*settings, shape);
  ASSERT_TRUE(encoder) << encoder.error();
  auto decoder = ViewerDecoder::open();
  ASSERT_TRUE(decoder) << decoder.error();

  Picture frame(1280, 720);
  const std::uint64_t first = 0x0000'1234'0000ull;
  // Needed once before the loop: paint_frame leaves the bars and ramp alone, so they would
  // otherwise stay black.
  paint_picture(frame.span(), first);
  std::optional<Picture> last_shown;
  double worst = 0;
  for (std::uint32_t i = 0; i < 90; ++i) {
    SCOPED_TRACE(i);
    // 16,667 us is one frame at 60 per second. The start lies 1,397,760 us into a sweep, so at
    // frame 37 the moving bar jumps back to the left and the encoder has to cope with that too.
    const std::uint64_t ts = first + std::uint64_t{i} * 16'667;
    paint_frame(frame.span(), ts);
    ASSERT_TRUE((*encoder)->load(frame.view()));
    auto unit = (*encoder)->encode();
    ASSERT_TRUE(unit) << unit.error();
    ASSERT_FALSE(unit->empty());
    auto pictures = (*decoder)->decode(*unit, i * 1500);
    ASSERT_TRUE(pictures) << pictures.error();
    // One picture out for each unit in, so the strip can be compared with this iteration's
    // timestamp. A decoder holding pictures back would fail here.
    ASSERT_EQ(pictures->size(), 1u);
    auto shown = to_bgrx(pictures->front());
    ASSERT_TRUE(shown) << shown.error();
    const auto r = read_strips(shown->view());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timestamp_us, ts);
    const auto d = reference_difference(shown->view(), r->picture);
    ASSERT_TRUE(d);
    // The largest difference of all frames is kept, so one bad frame cannot be averaged away.
    worst = std::max(worst, *d);
    last_shown = std::move(*shown);
  }
  EXPECT_LE(worst, kMatchLimit);

  // As the viewer fits it into its 1280x800 window.
  const Picture window = testing::placed(last_shown->view(), 1280, 800, {0, 44, 1280, 711});
  const auto r = read_strips(window.view());
  ASSERT_TRUE(r) << r.error();
  // 89 is the index of the loop's last frame, the one kept in last_shown.
  EXPECT_EQ(r->timestamp_us, first + 89 * 16'667);
  // 255 stands in when nothing could be compared; it is above the limit, so the check fails
  // instead of passing unnoticed.
  EXPECT_LE(reference_difference(window.view(), r->picture).value_or(255), kMatchLimit);
}

TEST(Yardstick, PercentilesAreNearestRank) {
  EXPECT_EQ(percentile({}, 50), 0u);
  EXPECT_EQ(percentile({7}, 99), 7u);
  std::vector<std::uint64_t> hundred;
  // Filled in descending order, so the checks also show that the caller need not sort.
  for (std::uint64_t v = 100; v >= 1; --v) hundred.push_back(v);
  EXPECT_EQ(percentile(hundred, 50), 50u);
  EXPECT_EQ(percentile(hundred, 95), 95u);
  EXPECT_EQ(percentile(hundred, 99), 99u);
  EXPECT_EQ(percentile({1, 2, 3}, 50), 2u);
}

// The lists cover a zero count, an odd width, a missing value, a value that is no number and an
// unknown option.
TEST(Yardstick, RefusesAWrongCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--frames", "0"}, {"--width", "1281"}, {"--fps"}, {"--bitrate-kbps", "x"}, {"--what"}}) {
    EXPECT_FALSE(parse_yardstick_args(args)) << args.front();
  }
  const auto o = parse_yardstick_args({"--frames", "30", "--bitrate-kbps", "2000", "--low-latency"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->frames, 30u);
  EXPECT_EQ(o->shape.bitrate_kbps, 2000u);
  EXPECT_TRUE(o->shape.low_latency);
}

}  // namespace
}  // namespace kestrune::tools::e2e
