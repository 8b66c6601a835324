#pragma once
// Decoding an image that came from outside (a pasted picture, an avatar)
// under size limits, so a small file cannot make the decoder allocate
// gigabytes. The size is read from the header first; a refused image
// allocates nothing for its pixels. Blocking work: callers run it on the
// blocking pool.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::app::image {

inline constexpr std::uint64_t kMaxDecoderBytes = 227'108'864;
inline constexpr std::uint32_t kMaxImageSide = 40'000'000;
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

inline constexpr std::string_view kTooManyPixels = "the image has too many pixels (";
inline constexpr std::string_view kUnknownFormat = "the image format could not be determined";
inline constexpr std::string_view kSideTooLarge = "the image is wider or taller than the decoder allows";
inline constexpr std::string_view kNeedsTooMuchMemory = "the image needs more memory than the decoder may use";

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
};

// PNG, JPEG or WebP, told apart by their first bytes, as 8-bit RGBA.
// Errors: the decoder's own message, or the texts above (the pixel refusal
// reads "the image has too many pixels (W×H)").
Result<DecodedImage, std::string> decode_image_limited(std::span<const std::uint8_t> bytes);

}  // namespace kestrune::app::image
