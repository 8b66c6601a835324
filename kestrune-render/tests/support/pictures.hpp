/*
 * Lays out the planes of a picture, allocates one buffer for them together, then asks the colour
 * function for each luma pixel and each chroma sample. One helper turns a colour into sample codes
 * and another writes a code in the width and bit position of the format. The picture that comes
 * back holds the buffer its plane pointers lead into.
 */
#pragma once
// Decoded pictures made from colours, as a decoder would give them: the
// colours turned into BT.601 samples (limited range unless asked), planes
// with padded rows, in any of the picture formats.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/picture.hpp"

namespace kestrune::testing {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// `colour` is asked for the top-left pixel of each 2 × 2 block for chroma.
inline platform::DecodedPicture make_picture(platform::PixelFormat format, int width, int height,
                                             const std::function<Rgb(int x, int y)>& colour, bool full_range = false) {
  using platform::PixelFormat;
  const bool wide = platform::bytes_per_sample(format) == 2;
  // Scales the 8-bit code points to ten bits: limited-range white is 16 × 4 + 219 × 4 = 940
  // instead of 235.
  const double k = wide ? 4.0 : 1.0;
  const double max_code = wide ? 1023.0 : 255.0;
  auto codes = [&](Rgb c, double& y, double& cb, double& cr) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double luma = 0.299 * r + 0.587 * g + 0.114 * b;
    // The divisors are 2 × (1 - 0.114) and 2 × (1 - 0.299), which bring both differences into -0.5
    // to 0.5; pure blue gives 0.886 / 1.772 = 0.5.
    const double pb = (b - luma) / 1.772;
    const double pr = (r - luma) / 1.402;
    if (full_range) {
      y = luma * max_code;
      cb = 128 * k + pb * max_code;
      cr = 128 * k + pr * max_code;
    } else {
      y = 16 * k + 219 * k * luma;
      cb = 128 * k + 224 * k * pb;
      cr = 128 * k + 224 * k * pr;
    }
  };
  auto store = [&](std::uint8_t* at, double code) {
    // The clamp has to come before the cast: full-range pure blue gives cb = 128 + 0.5 × 255 =
    // 255.5, which would round to 256 and wrap to 0 in a byte.
    const auto v = static_cast<int>(std::lround(std::clamp(code, 0.0, max_code)));
    if (!wide) {
      *at = static_cast<std::uint8_t>(v);
      return;
    }
    // P010 keeps its ten bits at the top of the word, so 940 is stored as 940 << 6 = 60160; the
    // other wide case stores 940 itself.
    const auto s = static_cast<std::uint16_t>(format == PixelFormat::P010 ? v << 6 : v);
    std::memcpy(at, &s, 2);
  };

  platform::DecodedPicture p;
  p.width = width;
  p.height = height;
  p.format = format;
  p.full_range = full_range;
  p.plane_count = platform::plane_count(format);
  const int sample = platform::bytes_per_sample(format);
  std::size_t total = 0;
  // Offsets rather than pointers, since the buffer can only be allocated once the total is known.
  std::size_t offsets[3] = {};
  for (int i = 0; i < p.plane_count; ++i) {
    platform::PicturePlane plane = platform::plane_shape(format, i, width, height);
    // Rows padded as decoders pad them.
    plane.stride = static_cast<std::size_t>(plane.width * platform::plane_components(format, i) * sample + 64);
    offsets[i] = total;
    total += plane.stride * static_cast<std::size_t>(plane.height);
    p.planes[static_cast<std::size_t>(i)] = plane;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(total, 0);
  // The vector must not change size from here on, or these pointers would dangle.
  for (int i = 0; i < p.plane_count; ++i) p.planes[static_cast<std::size_t>(i)].data = bytes->data() + offsets[i];

  std::uint8_t* base = bytes->data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double yy, cb, cr;
      codes(colour(x, y), yy, cb, cr);
      store(base + offsets[0] + static_cast<std::size_t>(y) * p.planes[0].stride + static_cast<std::size_t>(x * sample),
            yy);
    }
  }
  for (int cy = 0; cy < p.planes[1].height; ++cy) {
    for (int cx = 0; cx < p.planes[1].width; ++cx) {
      double yy, cb, cr;
      codes(colour(cx * 2, cy * 2), yy, cb, cr);
      // With two planes cb and cr alternate in the second: in P010, pair 3 starts at byte 3 × 2 ×
      // 2 = 12 and its cr is at 14.
      if (p.plane_count == 2) {
        std::uint8_t* at = base + offsets[1] + static_cast<std::size_t>(cy) * p.planes[1].stride +
                           static_cast<std::size_t>(cx * 2 * sample);
        store(at, cb);
        store(at + sample, cr);
      } else {
        store(base + offsets[1] + static_cast<std::size_t>(cy) * p.planes[1].stride +
                  static_cast<std::size_t>(cx * sample),
              cb);
        store(base + offsets[2] + static_cast<std::size_t>(cy) * p.planes[2].stride +
                  static_cast<std::size_t>(cx * sample),
              cr);
      }
    }
  }
  // Ties the buffer's life to the picture; without it the planes would point to freed memory after
  // the return.
  p.storage = std::move(bytes);
  return p;
}

inline platform::DecodedPicture solid_picture(int width, int height, Rgb c,
                                              platform::PixelFormat format = platform::PixelFormat::Yuv420p) {
  return make_picture(format, width, height, [c](int, int) { return c; });
}

}  // namespace kestrune::testing
