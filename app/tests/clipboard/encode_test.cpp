// PNG encoding of clipboard pictures: the size checks, the two settings
// and the size limit, and the way back through the image decoder.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/clipboard/encode.hpp"

namespace kestrune::app::clipboard {
namespace {

std::vector<std::uint8_t> noise(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(ClipboardEncodePng, RefusesWhatCannotBeAnImageAndTheOversized) {
  struct Case {
    std::uint64_t w, h;
    std::size_t bytes;
    std::uint64_t limit;
    std::string error;  // empty: a PNG
  };
  const std::uint64_t kMiB = kBytesPerMiB;
  const std::vector<Case> cases = {
      {0, 10, 0, 16 * kMiB, fmt::format(fmt::runtime(kBadSize), 0, 10)},
      {10, 0, 0, 16 * kMiB, fmt::format(fmt::runtime(kBadSize), 10, 0)},
      {40'000'001, 1, 4, 16 * kMiB, fmt::format(fmt::runtime(kBadSize), 40'000'001, 1)},
      {8000, 6000, 16, 16 * kMiB, fmt::format(fmt::runtime(kBadSize), 8000, 6000)},
      {10, 10, 399, 16 * kMiB, std::string(kBadLength)},
      {10, 10, 401, 16 * kMiB, std::string(kBadLength)},
      {1, 1, 4, 16 * kMiB, ""},
      // Noise does not shrink: over a small limit at both settings.
      {512, 512, 512 * 512 * 4, 1 * kMiB, fmt::format(fmt::runtime(kTooLargeAsPng), 1)},
      {512, 512, 512 * 512 * 4, 2 * kMiB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} {} bytes", c.w, c.h, c.bytes));
    const auto pixels = noise(c.bytes, 7);
    auto png = encode_png(c.w, c.h, pixels, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(png);
      EXPECT_EQ(png.error(), c.error);
      continue;
    }
    ASSERT_TRUE(png) << png.error();
    EXPECT_LE(png->size(), c.limit);
    auto back = decode_image(*png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, c.w);
    EXPECT_EQ(back->height, c.h);
    EXPECT_EQ(back->rgba, pixels);
  }
  EXPECT_EQ(fmt::format(fmt::runtime(kBadSize), 0, 10), "the image has a bad size (0\xC3\x97" "10)");
}

// Rows repeated far apart: the fast setting's short match search misses
// what the default one finds, so a limit between the two is met by the
// second try.
TEST(ClipboardEncodePng, TheDefaultSettingIsTriedWhenTheFastOneIsOverTheLimit) {
  const std::uint64_t w = 256, h = 256;
  const auto block = noise(w * 4 * 16, 3);
  std::vector<std::uint8_t> pixels;
  for (std::uint64_t y = 0; y < h; y += 16) pixels.insert(pixels.end(), block.begin(), block.end());
  auto fast = encode_png_once(w, h, pixels, PngCompression::Fast);
  auto slow = encode_png_once(w, h, pixels, PngCompression::Default);
  ASSERT_TRUE(fast && slow);
  ASSERT_GT(fast->size(), slow->size()) << "the picture does not tell the settings apart";
  auto png = encode_png(w, h, pixels, (fast->size() + slow->size()) / 2);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->size(), slow->size());
  auto within = encode_png(w, h, pixels, fast->size());
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), fast->size());
}

// Each row's filter type byte, read back from the PNG's inflated data.
std::vector<int> row_filters(const std::vector<std::uint8_t>& png, std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t n = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                          (std::size_t{png[at + 2]} << 8) | png[at + 3];
    if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "IDAT") {
      idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + n);
    }
    at += 12 + n;
  }
  const std::size_t stride = w * 4 + 1;
  std::vector<std::uint8_t> raw(stride * h);
  uLongf got = raw.size();
  if (uncompress(raw.data(), &got, idat.data(), idat.size()) != Z_OK || got != raw.size()) return {};
  std::vector<int> out;
  for (std::uint64_t y = 0; y < h; ++y) out.push_back(raw[y * stride]);
  return out;
}

// The fast setting picks each row's filter itself: Sub for a ramp, None for
// a row Sub cannot improve, and the pixels come back unchanged.
TEST(ClipboardEncodePng, TheFastSettingChoosesAFilterPerRow) {
  const std::uint64_t w = 300, h = 6;
  const auto speckle = noise(w * 4, 11);
  std::vector<std::uint8_t> pixels(w * h * 4, 0);
  for (std::uint64_t x = 0; x < w * 4; ++x) {
    pixels[1 * w * 4 + x] = static_cast<std::uint8_t>(x / 4);  // a ramp
    pixels[3 * w * 4 + x] = static_cast<std::uint8_t>(200 + x / 4 % 40);
    pixels[5 * w * 4 + x] = speckle[x];
  }
  auto png = encode_png_once(w, h, pixels, PngCompression::Fast);
  ASSERT_TRUE(png) << png.error();
  const auto filters = row_filters(*png, w, h);
  ASSERT_EQ(filters.size(), h);
  EXPECT_EQ(filters[0], 0);  // zeros: a tie goes to None
  EXPECT_EQ(filters[1], 1);
  EXPECT_EQ(filters[2], 0);
  EXPECT_EQ(filters[3], 1);
  for (int f : filters) EXPECT_LE(f, 1) << "only None and Sub at the fast setting";
  auto back = decode_image(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rgba, pixels);
}

TEST(ClipboardDecodeImage, AnswersTheDecodersTexts) {
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto r = decode_image(junk);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace kestrune::app::clipboard
