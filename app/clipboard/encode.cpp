#include "app/clipboard/encode.hpp"

#include <fmt/format.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <optional>

#include "app/image/decode_image.hpp"

namespace kestrune::app::clipboard {
namespace {

constexpr int kFastLevel = 1;
// The fast setting chooses each row's filter between None and Sub: on
// desktop pictures weighing all five took twice the time for a larger file,
// and Up added a quarter of the time for 3 % less. The default setting
// weighs all five through libpng; the fast one weighs a sample itself.
constexpr int kFastFilters = PNG_FILTER_NONE | PNG_FILTER_SUB;
constexpr std::size_t kRgbaBytesPerPixel = 4;

struct Sink {
  std::vector<std::uint8_t>* out = nullptr;
  std::uint64_t stop_above = 0;  // 0: no limit
  bool over = false;
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->stop_above != 0 && sink->out->size() + length > sink->stop_above) {
    // Past the limit the rest is wasted work.
    sink->over = true;
    png_error(png, "over the limit");
  }
  sink->out->insert(sink->out->end(), data, data + length);
}

void on_flush(png_structp) {}

// The fast setting's choice for one row, made here from a sample of its
// pixels: libpng's own weighing runs every candidate filter over the whole
// row, which cost more than the compression. Same measure (sum of the
// residues as signed bytes), a sixteenth of the work.
int fast_row_filter(const std::uint8_t* row, std::uint32_t width) {
  constexpr std::uint32_t kStep = 16;
  std::uint64_t none = 0;
  std::uint64_t sub = 0;
  auto weight = [](unsigned v) { return v < 128 ? v : 256 - v; };
  for (std::uint32_t x = 1; x < width; x += kStep) {
    const std::uint8_t* p = row + static_cast<std::size_t>(x) * kRgbaBytesPerPixel;
    for (std::size_t c = 0; c < kRgbaBytesPerPixel; ++c) {
      none += weight(p[c]);
      sub += weight(static_cast<std::uint8_t>(p[c] - p[c - kRgbaBytesPerPixel]));
    }
  }
  return sub < none ? PNG_FILTER_SUB : PNG_FILTER_NONE;
}

// The encoder's message, kept for the caller (libpng's error hook must not return).
void on_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message ? message : "";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Fills `out`; false with `error` set, or with `sink.over` when the limit was passed.
bool write_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba, int level, int filters,
               Sink& sink, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
  if (!png) {
    error = "png_create_write_struct failed";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    error = "png_create_info_struct failed";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  const std::size_t stride = static_cast<std::size_t>(width) * kRgbaBytesPerPixel;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba + y * stride;
    if (filters == kFastFilters) png_set_filter(png, PNG_FILTER_TYPE_BASE, fast_row_filter(row, width));
    png_write_row(png, const_cast<png_bytep>(row));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::optional<std::string> refuse(std::uint64_t width, std::uint64_t height, std::size_t bytes) {
  if (width == 0 || height == 0 || width > kMaxEncodePixels || height > kMaxEncodePixels ||
      width * height > kMaxEncodePixels) {
    return fmt::format(fmt::runtime(kBadSize), width, height);
  }
  if (bytes != width * height * kRgbaBytesPerPixel) return std::string(kBadLength);
  return std::nullopt;
}

Result<std::vector<std::uint8_t>, std::string> encode_at(std::uint64_t width, std::uint64_t height,
                                                         std::span<const std::uint8_t> rgba, int level,
                                                         std::uint64_t stop_above, bool& over) {
  std::vector<std::uint8_t> out;
  Sink sink{&out, stop_above, false};
  std::string error;
  over = false;
  const int filters = level == kFastLevel ? kFastFilters : PNG_ALL_FILTERS;
  if (!write_png(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgba.data(), level, filters,
                 sink, error)) {
    if (sink.over) {
      over = true;
      return err(std::string());
    }
    return err(std::move(error));
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, std::string> encode_png_once(std::uint64_t width, std::uint64_t height,
                                                               std::span<const std::uint8_t> rgba,
                                                               PngCompression compression) {
  if (auto refused = refuse(width, height, rgba.size())) return err(std::move(*refused));
  bool over = false;
  return encode_at(width, height, rgba, compression == PngCompression::Fast ? kFastLevel : Z_DEFAULT_COMPRESSION, 0,
                   over);
}

Result<std::vector<std::uint8_t>, std::string> encode_png(std::uint64_t width, std::uint64_t height,
                                                          std::span<const std::uint8_t> rgba, std::uint64_t limit) {
  if (auto refused = refuse(width, height, rgba.size())) return err(std::move(*refused));
  for (const int level : {kFastLevel, Z_DEFAULT_COMPRESSION}) {
    bool over = false;
    auto png = encode_at(width, height, rgba, level, limit, over);
    if (png) return png;
    if (!over) return png;
  }
  return err(fmt::format(fmt::runtime(kTooLargeAsPng), limit / kBytesPerMiB));
}

Result<Image, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  auto decoded = image::decode_image_limited(bytes);
  if (!decoded) return err(std::move(decoded).error());
  Image out;
  out.width = decoded->width;
  out.height = decoded->height;
  out.rgba = std::move(decoded->rgba);
  return out;
}

}  // namespace kestrune::app::clipboard
