/*
 * Decodes PNG, JPEG or WebP bytes into one tightly packed RGBA buffer. The leading bytes pick one
 * of three decoders, and the three keep the same order: parse the header, pass its width and
 * height to refuse_size, allocate through blank, then let the library write straight into that
 * buffer. The order matters because the header's size is a mere claim until it has been checked.
 * Library failures come back as text in the Result.
 */
#include "app/image/decode_image.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace kestrune::app::image {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Decoded = Result<DecodedImage, std::string>;

enum class Format : unsigned char { Png, Jpeg, WebP };

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 3> kJpegStart{0xFF, 0xD8, 0xFF};
constexpr std::size_t kRgbaBytesPerPixel = 4;

// Compares the length before the content, so an empty or short input matches nothing and gives
// nullopt.
std::optional<Format> guess_format(Bytes b) {
  auto starts = [&](auto const& magic) {
    return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
  };
  if (starts(kPngSignature)) return Format::Png;
  if (starts(kJpegStart)) return Format::Jpeg;
  // A RIFF file has its tag in bytes 0 to 3, a length in 4 to 7 and the form type in 8 to 11, so
  // 12 bytes must exist before the comparisons. Other RIFF files, such as WAV, fail the second
  // one.
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return Format::WebP;
  }
  return std::nullopt;
}

// The checks between reading the header and allocating the pixels.
std::optional<std::string> refuse_size(std::uint64_t w, std::uint64_t h) {
  // The sides are checked first so that the products below cannot wrap: with both at most
  // 40,000,000, w * h is at most 1.6e15. A 10,000 × 5,000 image passes here and is refused next
  // for its 50,000,000 pixels.
  if (w > kMaxImageSide || h > kMaxImageSide) return std::string(kSideTooLarge);
  if (w * h > kMaxImagePixels) {
    return std::string(kTooManyPixels) + std::to_string(w) + "\xC3\x97" + std::to_string(h) + ")";
  }
  if (w * h * kRgbaBytesPerPixel > kMaxDecoderBytes) return std::string(kNeedsTooMuchMemory);
  return std::nullopt;
}

DecodedImage blank(std::uint32_t w, std::uint32_t h) {
  DecodedImage out;
  out.width = w;
  out.height = h;
  // The cast makes this size_t arithmetic instead of 32-bit; 1,000 × 500 gives 2,000,000 zeroed
  // bytes. Callers run refuse_size first.
  out.rgba.resize(static_cast<std::size_t>(w) * h * kRgbaBytesPerPixel);
  return out;
}

Decoded decode_png(Bytes b) {
  png_image img;
  // libpng's simplified API expects a zeroed struct with the version set before its first call.
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) {
    std::string message = img.message;
    png_image_free(&img);
    return err(std::move(message));
  }
  if (auto refused = refuse_size(img.width, img.height)) {
    // The header read succeeded, so img holds reader state that this early return has to release.
    png_image_free(&img);
    return err(std::move(*refused));
  }
  // Set between the two reads, this makes libpng convert palette, grey and 16-bit images to the
  // four bytes per pixel that blank allocates.
  img.format = PNG_FORMAT_RGBA;
  DecodedImage out = blank(img.width, img.height);
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = img.message;
    png_image_free(&img);
    return err(std::move(message));
  }
  return out;
}

// Owns one decompressor, so that the several returns of decode_jpeg release it. Copying is deleted
// because two owners would destroy the same handle twice.
class TurboHandle {
 public:
  TurboHandle() : h_(tjInitDecompress()) {}
  ~TurboHandle() {
    if (h_) tjDestroy(h_);
  }
  TurboHandle(const TurboHandle&) = delete;
  TurboHandle& operator=(const TurboHandle&) = delete;
  tjhandle get() const { return h_; }
  std::string message() const { return tjGetErrorStr2(h_); }

 private:
  tjhandle h_;
};

Decoded decode_jpeg(Bytes b) {
  TurboHandle tj;
  if (!tj.get()) return err(std::string(tjGetErrorStr2(nullptr)));
  int w = 0;
  int h = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj.get(), b.data(), b.size(), &w, &h, &subsampling, &colorspace) != 0) {
    return err(tj.message());
  }
  if (auto refused = refuse_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) {
    return err(std::move(*refused));
  }
  DecodedImage out = blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // A warning (data ending early, corrupt segments) fails too: the picture
  // would be partly grey.
  if (tjDecompress2(tj.get(), b.data(), b.size(), out.rgba.data(), w, 0, h, TJPF_RGBA, 0) != 0) {
    return err(tj.message());
  }
  return out;
}

std::string webp_message(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP: out of memory";
    case VP8_STATUS_INVALID_PARAM: return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP: the bitstream is not valid";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP: decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP: decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: not enough data";
    default: return "WebP: decoding failed";
  }
}

Decoded decode_webp(Bytes b) {
  WebPBitstreamFeatures features;
  if (auto st = WebPGetFeatures(b.data(), b.size(), &features); st != VP8_STATUS_OK) return err(webp_message(st));
  // Keeps the casts below from turning a negative size into a huge one.
  if (features.width <= 0 || features.height <= 0) return err(webp_message(VP8_STATUS_BITSTREAM_ERROR));
  const auto w = static_cast<std::uint32_t>(features.width);
  const auto h = static_cast<std::uint32_t>(features.height);
  if (auto refused = refuse_size(w, h)) return err(std::move(*refused));

  DecodedImage out = blank(w, h);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return err(webp_message(VP8_STATUS_INVALID_PARAM));
  config.output.colorspace = MODE_RGBA;
  // The decoder writes into out.rgba instead of allocating its own pixels, with stride and size as
  // its bounds. Even the widest side that refuse_size accepts gives a stride of 160,000,000, which
  // fits an int.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(w * kRgbaBytesPerPixel);
  config.output.u.RGBA.size = out.rgba.size();
  const VP8StatusCode st = WebPDecode(b.data(), b.size(), &config);
  // Runs before the status is looked at, so success and failure both pass through it. The pixels
  // are external memory and stay with out.
  WebPFreeDecBuffer(&config.output);
  if (st != VP8_STATUS_OK) return err(webp_message(st));
  return out;
}

}  // namespace

Result<DecodedImage, std::string> decode_image_limited(std::span<const std::uint8_t> bytes) {
  const auto format = guess_format(bytes);
  if (!format) return err(std::string(kUnknownFormat));
  switch (*format) {
    case Format::Png: return decode_png(bytes);
    case Format::Jpeg: return decode_jpeg(bytes);
    case Format::WebP: return decode_webp(bytes);
  }
  return err(std::string(kUnknownFormat));
}

}  // namespace kestrune::app::image
