// Where the picture goes for each scaling mode, and the float-to-integer
// rules under it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrune-render/win/process_state.hpp"
#include "kestrune-render/win/video_rects.hpp"

namespace kestrune::render::win {
namespace {

// The limits that out-of-range values are expected to stop at, instead of wrapping or being
// undefined as a plain float cast would be.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(VideoRects, ByModeAndSize) {
  // vw and vh are the picture, w and h the window. The wanted value is the source rectangle and
  // then the target, each as left, top, right, bottom: 219 + 563 = 782 in the first row.
  struct Case {
    ScaleMode mode;
    std::uint32_t vw, vh, w, h;
    VideoRects want;
  };
  // For the tall picture the height limits: 1080/1920 = 0.5625, width 607.5 rounded to 608, left
  // (1920 - 608)/2 = 656, right 1264. Original crops the source when the picture is larger, (1920
  // - 1000)/2 = 460, and centres the target when it is smaller.
  const Case cases[] = {
      // s = 0.5208…, dh = round(562.5) = 563, top = round(218.5) = 219.
      {ScaleMode::Fit, 1920, 1080, 1000, 1000, {{0, 0, 1920, 1080}, {0, 219, 1000, 782}}},
      {ScaleMode::Original, 1920, 1080, 1000, 1000, {{460, 40, 1460, 1040}, {0, 0, 1000, 1000}}},
      {ScaleMode::Stretch, 1920, 1080, 1000, 1000, {{0, 0, 1920, 1080}, {0, 0, 1000, 1000}}},
      // A tall picture in a wide window: bars left and right.
      {ScaleMode::Fit, 1080, 1920, 1920, 1080, {{0, 0, 1080, 1920}, {656, 0, 1264, 1080}}},
      // Smaller than the window: centred, nothing cropped.
      {ScaleMode::Original, 640, 360, 1920, 1080, {{0, 0, 640, 360}, {640, 360, 1280, 720}}},
      // Odd differences round half away from zero.
      {ScaleMode::Original, 101, 51, 100, 50, {{1, 1, 101, 51}, {0, 0, 100, 50}}},
      // No picture size yet: any mode.
      {ScaleMode::Fit, 0, 1080, 800, 600, {{0, 0, 1, 1}, {0, 0, 800, 600}}},
      {ScaleMode::Stretch, 1920, 0, 800, 600, {{0, 0, 1, 1}, {0, 0, 800, 600}}},
      {ScaleMode::Original, 0, 0, 800, 600, {{0, 0, 1, 1}, {0, 0, 800, 600}}},
      // A hidden 1 × 1 window.
      {ScaleMode::Fit, 1920, 1080, 1, 1, {{0, 0, 1920, 1080}, {0, 0, 1, 1}}},
      // Sizes beyond i32 saturate.
      {ScaleMode::Stretch, 4294967295u, 100, 4294967295u, 100, {{0, 0, kMax, 100}, {0, 0, kMax, 100}}},
      {ScaleMode::Original, 4294967295u, 100, 100, 100, {{kMax, 0, kMax, 100}, {0, 0, 100, 100}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video_rects(c.mode, c.vw, c.vh, c.w, c.h), c.want)
        << static_cast<int>(c.mode) << " " << c.vw << "x" << c.vh << " in " << c.w << "x" << c.h;
  }
}

TEST(VideoRects, ConversionsSaturateAndNanIsZero) {
  // 2147483520 is the largest float below 2^31. The integer maximum has no float of its own and
  // rounds up to 2^31, so that value must already saturate.
  const std::pair<float, std::int32_t> truncating[] = {
      {0.0f, 0}, {1.9f, 1}, {-1.9f, -1}, {2147483520.0f, 2147483520}, {2147483648.0f, kMax}, {1e30f, kMax},
      {-2147483648.0f, kMin}, {-1e30f, kMin}, {std::numeric_limits<float>::infinity(), kMax},
      {-std::numeric_limits<float>::infinity(), kMin}, {std::nanf(""), 0},
  };
  for (const auto& [in, want] : truncating) EXPECT_EQ(saturate_i32(in), want) << in;
  // 218.5 tells the rounding rules apart: half away from zero gives 219, half to even would give
  // 218.
  const std::pair<float, std::int32_t> rounding[] = {
      {0.5f, 1}, {-0.5f, -1}, {1.49f, 1}, {218.5f, 219}, {-218.5f, -219}, {std::nanf(""), 0}, {3e9f, kMax},
  };
  for (const auto& [in, want] : rounding) EXPECT_EQ(round_to_i32(in), want) << in;
}

TEST(ScaleModeWord, OnlyTheExactWordsChangeTheMode) {
  // Matching is by exact text, so a capital letter or a trailing space is enough to miss and give
  // Fit.
  const std::pair<const char*, ScaleMode> cases[] = {
      {"stretch", ScaleMode::Stretch}, {"original", ScaleMode::Original}, {"fit", ScaleMode::Fit},
      {"", ScaleMode::Fit},            {"Stretch", ScaleMode::Fit},       {"stretch ", ScaleMode::Fit},
      {"ORIGINAL", ScaleMode::Fit},    {"anything", ScaleMode::Fit},
  };
  // The quotes in the failure message make a trailing space visible.
  for (const auto& [word, want] : cases) EXPECT_EQ(scale_mode_for_word(word), want) << '"' << word << '"';
}

}  // namespace
}  // namespace kestrune::render::win
