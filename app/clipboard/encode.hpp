#pragma once
// Pictures in and out of the clipboard: RGBA to PNG within a size limit, and
// image files back to RGBA under the decoder's limits. Blocking work.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/clipboard/model.hpp"
#include "common/result.hpp"

namespace kestrune::app::clipboard {

inline constexpr std::uint64_t kMaxEncodePixels = 40'000'000;
inline constexpr std::uint64_t kBytesPerMiB = 1'048'576;

// Formats of fmt: width and height; the limit in MiB.
inline constexpr std::string_view kBadSize = "the image has a bad size ({}×{})";
inline constexpr std::string_view kBadLength = "the image data has a bad length";
inline constexpr std::string_view kTooLargeAsPng = "the image is larger than {} MB as PNG";

enum class PngCompression : std::uint8_t { Fast, Default };

// An 8-bit RGBA PNG with adaptive row filtering: the fast compression first,
// the default one when the fast result is over `limit` bytes.
Result<std::vector<std::uint8_t>, std::string> encode_png(std::uint64_t width, std::uint64_t height,
                                                          std::span<const std::uint8_t> rgba, std::uint64_t limit);

// One encode at one setting, no limit; the size checks of encode_png apply.
Result<std::vector<std::uint8_t>, std::string> encode_png_once(std::uint64_t width, std::uint64_t height,
                                                               std::span<const std::uint8_t> rgba,
                                                               PngCompression compression);

// The bytes of a PNG, JPEG or WebP file as RGBA, under the image decoder's
// limits; its texts are the errors.
Result<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace kestrune::app::clipboard
