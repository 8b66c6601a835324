/*
 * Undoes alpha premultiplication pixel by pixel and writes the channels in B, G, R, A byte order.
 */
#include "platform/linux/capture_x11_pixels.hpp"

#include <algorithm>
#include <cstdint>

namespace kestrune::platform::capture {

Bytes straight_bgra_from_premultiplied(std::span<const unsigned long> pixels) {
  Bytes out(pixels.size() * 4);
  std::uint8_t* p = out.data();
  for (unsigned long v : pixels) {
    const auto argb = static_cast<std::uint32_t>(v & 0xFFFFFFFFUL);
    const std::uint32_t a = argb >> 24;
    std::uint32_t r = (argb >> 16) & 0xFF;
    std::uint32_t g = (argb >> 8) & 0xFF;
    std::uint32_t b = argb & 0xFF;
    // Must be caught before the division by alpha below.
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      // Rounded back to straight alpha; a channel above its alpha (not
      // valid premultiplied data) saturates.
      r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
      // Adding a / 2 rounds to nearest: channel 64 at alpha 128 gives (16320 + 64) / 128 = 128,
      // while channel 200 gives 398 and is cut to 255.
      g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
    }
    p[0] = static_cast<std::uint8_t>(b);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(r);
    p[3] = static_cast<std::uint8_t>(a);
    p += 4;
  }
  return out;
}

}  // namespace kestrune::platform::capture
