/*
 * Builds the list of size and frame rate steps for a stream and picks the step a given bitrate can
 * carry. build_ladder pairs the stream's size and the standard heights below it with one or two
 * frame rates, prices each pair from a table or a formula, scales by codec and sorts by falling
 * minimum. first_point_within scans from the front and depends on that order.
 */
#include "kestrune-core/adapt/ladder.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrune-core/adapt/saturate.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::core::adapt {

namespace {

using pipeline::VideoCodec;

constexpr std::uint32_t kDefaultWidth = 1920;
constexpr std::uint32_t kDefaultHeight = 1080;
constexpr std::uint32_t kDefaultFps = 60;
constexpr std::uint32_t kHighFpsAbove = 49;
constexpr std::uint32_t kLowFps = 30;
constexpr std::uint32_t kSmallHeightMax = 540;
constexpr std::uint32_t kTallHeightAbove = 720;
constexpr std::uint32_t kMinWidth = 160;
constexpr std::uint32_t kWidthStep = 16;
constexpr std::uint32_t kMinPointKbps = 200;
constexpr double kBitsPerPixelLowFps = 0.085;
constexpr double kBitsPerPixelHighFps = 0.064;
constexpr std::uint32_t kLowerHeights[] = {1080, 720, 540, 360};

struct Reference {
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t kbps;
};
constexpr Reference kReferences[] = {
    {1080, 60, 8000}, {1080, 30, 5000}, {720, 60, 4000}, {720, 30, 2500}, {540, 30, 1200}, {360, 30, 600},
};

// Returns 0 for a pair outside the table, which build_ladder takes as the cue to use the formula.
std::uint32_t reference_kbps(std::uint32_t height, std::uint32_t fps) {
  for (const Reference& r : kReferences) {
    if (r.height == height && r.fps == fps) return r.kbps;
  }
  return 0;
}

// Pixels per second times bits per pixel, never under 200 kbps: 2560 × 1440 at 60 gives 14156.
std::uint32_t formula_kbps(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  const double bpp = fps <= kHighFpsAbove ? kBitsPerPixelLowFps : kBitsPerPixelHighFps;
  const double kbps = std::round(static_cast<double>(fps) * h * w * bpp / 1000.0);
  return std::max(kMinPointKbps, saturate_u32(kbps));
}

std::uint64_t pixel_rate(const OperatingPoint& p) {
  return static_cast<std::uint64_t>(p.width) * p.height * p.fps;
}

}  // namespace

// Only the HEVC names are compared in lower case; the AV1 name must match exactly.
VideoCodec codec_class(std::string_view codec_name) {
  const std::string lower = text::to_lower(codec_name);
  if (lower == kCodecHevcName || lower == service::wire::kCodecH265) return VideoCodec::Hevc;
  if (codec_name == service::wire::kCodecAv1) return VideoCodec::Av1;
  return VideoCodec::H264;
}

double codec_factor(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Hevc: return static_cast<double>(0.7f);
    // The widened float lies just below 0.65, so a product that would land on a half rounds down:
    // a base of 1210 becomes 786, not 787.
    case VideoCodec::Av1: return static_cast<double>(0.65f);
    case VideoCodec::H264: break;
  }
  return 1.0;
}

Ladder build_ladder(VideoCodec codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                    bool high_rate) {
  const std::uint32_t w0 = width == 0 ? kDefaultWidth : width;
  const std::uint32_t h0 = height == 0 ? kDefaultHeight : height;
  const std::uint32_t f = fps == 0 ? kDefaultFps : fps;
  const bool high_fps = f > kHighFpsAbove;

  std::vector<std::uint32_t> rates{f};
  if (high_fps) rates.push_back(kLowFps);
  // The single rate kept for heights up to 540: 30 for a fast stream, otherwise the stream's own.
  const std::uint32_t small_rate = high_fps ? kLowFps : f;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{{w0, h0}};
  for (std::uint32_t h : kLowerHeights) {
    if (h >= h0) continue;
    // Keeps the aspect ratio and rounds the width to the nearest multiple of 16: 1366 × 768
    // brought down to 720 gives 1280.6, hence 1280.
    const double steps = std::round(static_cast<double>(w0) / h0 * h / kWidthStep);
    sizes.emplace_back(std::max(kMinWidth, saturate_u32(steps * kWidthStep)), h);
  }

  const double factor = codec_factor(codec);
  Ladder ladder;
  for (const auto& [w, h] : sizes) {
    for (std::uint32_t u : rates) {
      std::uint32_t base = 0;
      if (h > kSmallHeightMax) {
        // A fast stream with high_rate set gets no 30 fps step above 720 lines, so it drops in
        // size before it drops in frame rate.
        if (high_rate && high_fps && h > kTallHeightAbove && u == kLowFps) continue;
        base = reference_kbps(h, u);
      } else {
        // Applies to the stream's own size too: 960 × 540 at 60 yields only a 30 fps point.
        if (u != small_rate) continue;
        if (u == kLowFps) base = reference_kbps(h, u);
      }
      if (base == 0) base = formula_kbps(w, h, u);
      // The floor is applied again because the codec factor can push a base below 200. For 1080
      // lines at 60, HEVC turns 8000 into 5600.
      const std::uint32_t min_kbps = std::max(kMinPointKbps, saturate_u32(std::round(base * factor)));
      ladder.push_back(OperatingPoint{w, h, u, min_kbps});
    }
  }

  // Points with equal minimums, such as several held at the floor, are ordered by pixel rate, the
  // more demanding first.
  std::stable_sort(ladder.begin(), ladder.end(), [](const OperatingPoint& a, const OperatingPoint& b) {
    if (a.min_kbps != b.min_kbps) return a.min_kbps > b.min_kbps;
    return pixel_rate(a) > pixel_rate(b);
  });
  ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
  return ladder;
}

namespace {
// The type of the factor sets the precision of the comparison, so the two overloads may differ at
// a boundary. With minimums 8000, 5000, 4000, a rate of 5000 and factor 0.85 allow 4250 and give
// index 2. An empty ladder also returns 0, so callers must not index with it unchecked.
template <class F>
std::size_t first_within(const Ladder& ladder, std::uint32_t rate_kbps, F factor) {
  const F limit = static_cast<F>(rate_kbps) * factor;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (static_cast<F>(ladder[i].min_kbps) <= limit) return i;
  }
  return ladder.empty() ? 0 : ladder.size() - 1;
}
}  // namespace

std::size_t first_point_within(const Ladder& ladder, std::uint32_t rate_kbps, double factor) {
  return first_within(ladder, rate_kbps, factor);
}

std::size_t first_point_within(const Ladder& ladder, std::uint32_t rate_kbps, float factor) {
  return first_within(ladder, rate_kbps, factor);
}

}  // namespace kestrune::core::adapt
