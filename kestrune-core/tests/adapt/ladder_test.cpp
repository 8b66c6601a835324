/*
 * Checks the helpers that turn a codec and a stream size into a ladder of operating points, and
 * the choice of a point for a rate. A codec name maps to a class, the class gives a rate factor,
 * and build_ladder takes the class with size, frame rate and a flag. The points run from the most
 * demanding to the least, and first_point_within relies on that order when it takes the first
 * point whose minimum fits.
 */
#include "kestrune-core/adapt/ladder.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrune::core::adapt {
namespace {

using pipeline::VideoCodec;

TEST(CodecClass, FromNameTable) {
  struct Case {
    std::string_view name;
    VideoCodec want;
  };
  // Case is ignored but the whole name must match, so a trailing blank or digit falls through to
  // H264, the answer for unknown and empty names as well.
  const Case cases[] = {
      {"hevc", VideoCodec::Hevc}, {"HEVC", VideoCodec::Hevc}, {"HeVc", VideoCodec::Hevc},
      {"h265", VideoCodec::Hevc}, {"H265", VideoCodec::Hevc}, {"av1", VideoCodec::Av1},
      {"h264", VideoCodec::H264}, {"", VideoCodec::H264},     {"vp9", VideoCodec::H264},
      {"hevc ", VideoCodec::H264}, {"h2650", VideoCodec::H264},
  };
  for (const auto& c : cases) EXPECT_EQ(codec_class(c.name), c.want) << c.name;
}

// The expected values are 0.7f and 0.65f widened to double. EXPECT_EQ compares exactly, so a
// factor kept as the double 0.7 would fail.
TEST(CodecFactor, SinglePrecisionWidened) {
  EXPECT_EQ(codec_factor(VideoCodec::H264), 1.0);
  EXPECT_EQ(codec_factor(VideoCodec::Hevc), 0.699999988079071);
  EXPECT_EQ(codec_factor(VideoCodec::Av1), 0.6499999761581421);
}

// Over many sizes, rates and flags: the stream's own size comes first among its points, no
// minimum is under 200, the order is by minimum then pixel rate, no two neighbours are equal,
// and widths are multiples of 16 (at least 160) below the native size.
TEST(Ladder, InvariantsOverSizes) {
  const std::uint32_t widths[] = {0, 100, 640, 854, 1280, 1366, 1500, 1920, 2560, 3440, 3840, 7680};
  const std::uint32_t heights[] = {0, 200, 360, 480, 720, 768, 1000, 1080, 1440, 2160, 4320};
  const std::uint32_t rates[] = {0, 10, 24, 30, 49, 50, 60, 120, 240};
  for (std::uint32_t w : widths) {
    for (std::uint32_t h : heights) {
      for (std::uint32_t f : rates) {
        for (bool high : {false, true}) {
          for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
            const Ladder l = build_ladder(codec, w, h, f, high);
            ASSERT_FALSE(l.empty());
            // A width or height of 0 stands for 1920 or 1080, each on its own: 0 x 720 is expected
            // to give a native size of 1920 x 720.
            const std::uint32_t nw = w == 0 ? 1920 : w;
            const std::uint32_t nh = h == 0 ? 1080 : h;
            bool native = false;
            for (std::size_t i = 0; i < l.size(); ++i) {
              const OperatingPoint& p = l[i];
              EXPECT_GE(p.min_kbps, 200u);
              native = native || (p.width == nw && p.height == nh);
              // Points at the native height are exempt, since they may keep a width such as 1366
              // that is no multiple of 16.
              if (p.height != nh) {
                EXPECT_EQ(p.width % 16, 0u) << p.width;
                EXPECT_GE(p.width, 160u);
              }
              if (i == 0) continue;
              const OperatingPoint& q = l[i - 1];
              EXPECT_NE(p, q);
              EXPECT_GE(q.min_kbps, p.min_kbps);
              if (q.min_kbps == p.min_kbps) {
                // The pixel rate needs 64 bits: 7680 x 4320 at 240 frames is about 7.96 billion,
                // beyond 32 bits.
                EXPECT_GE(std::uint64_t{q.width} * q.height * q.fps, std::uint64_t{p.width} * p.height * p.fps);
              }
            }
            EXPECT_TRUE(native) << w << "x" << h << "@" << f;
          }
        }
      }
    }
  }
}

TEST(Ladder, FirstPointWithinTable) {
  const Ladder l = build_ladder(VideoCodec::H264, 1920, 1080, 60, false);
  struct Case {
    std::uint32_t rate;
    double factor;
    std::size_t want;
  };
  // Each boundary is tried from both sides. For the 2500 point at a factor of 0.8333333, a rate of
  // 3000 falls just short while 3001 gives about 2500.8 and fits.
  const Case cases[] = {
      {9412, 0.85, 0},  // 8000.2
      {9411, 0.85, 1},  // 7999.35
      {3000, 0.85, 3},  // 2550: 2500 fits
      {3000, 0.8333333, 4},  // 2499.9999: 2500 does not
      {3001, 0.8333333, 3},
      {300, 0.85, 5},  // nothing fits: the last point
      {0, 0.85, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(first_point_within(l, c.rate, c.factor), c.want) << c.rate << " " << c.factor;
}

TEST(Ladder, TheSinglePrecisionSelectionRoundsAsFloats) {
  // 786447 × 0.85 is 668479.95; in single precision it is 668480.
  const Ladder l = {{3840, 2160, 60, 668480}, {1280, 720, 30, 100}};
  // The suffix on the factor selects the arithmetic. Floats of this size lie 0.0625 apart, so the
  // product rounds up to the minimum and point 0 fits. The double product stays 0.05 short and
  // falls to the next point.
  EXPECT_EQ(first_point_within(l, 786447, 0.85f), 0u);
  EXPECT_EQ(first_point_within(l, 786447, 0.85), 1u);
  EXPECT_EQ(first_point_within(l, 50, 0.85f), 1u);  // nothing fits: the last point
}

}  // namespace
}  // namespace kestrune::core::adapt
