/*
 * Parses a cursor payload into a shared image that readers cannot change. The fields are checked
 * from cheap to costly: numbers, ranges, text length, then Base64, then the PNG. The first check
 * that fails decides the error, so the order of the checks is part of the result.
 */
#include "kestrune-render/side_cursor/cursor_image.hpp"

#include <cmath>
#include <optional>

#include "kestrune-core/text/numbers.hpp"
#include "kestrune-core/text/text.hpp"
#include "kestrune-render/side_cursor/base64.hpp"
#include "kestrune-render/side_cursor/png_read.hpp"

namespace kestrune::render::side_cursor {
namespace {

std::optional<float> finite_number(std::string_view field) {
  const std::optional<float> v = core::text::parse_decimal_f32(field);
  // Keeps infinities and NaN out of the overlay's position arithmetic.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

Result<std::shared_ptr<const CursorImage>, PayloadError> parse_cursor_payload(std::string_view payload) {
  const std::vector<std::string_view> fields = core::text::split_white_space(payload);
  // A missing field reads as empty text. A payload without its fifth field thus decodes to no
  // bytes and ends as BadPng.
  auto field = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view{}; };

  const std::optional<std::uint64_t> width = core::text::parse_decimal_u64(field(0));
  const std::optional<std::uint64_t> height = core::text::parse_decimal_u64(field(1));
  if (!width || !height) return err(PayloadError::BadSize);
  const std::optional<float> hot_x = finite_number(field(2));
  const std::optional<float> hot_y = finite_number(field(3));
  if (!hot_x || !hot_y) return err(PayloadError::BadHotspot);
  // Comes before the narrowing to 32 bits and before pixels are allocated, so the image takes at
  // most 256 * 256 * 4 = 262144 bytes.
  if (*width < kMinCursorSide || *width > kMaxCursorSide || *height < kMinCursorSide || *height > kMaxCursorSide) {
    return err(PayloadError::SizeRange);
  }
  const std::string_view image_text = field(4);
  // Checked before decoding, which bounds the decoded bytes to 1048576 / 4 * 3 = 786432.
  if (image_text.size() > kMaxImageTextBytes) return err(PayloadError::TooLong);

  const std::optional<std::vector<std::uint8_t>> png = decode_base64_lenient(image_text);
  if (!png) return err(PayloadError::BadBase64);
  std::optional<std::vector<std::uint8_t>> rgba =
      read_cursor_png(*png, static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height));
  if (!rgba) return err(PayloadError::BadPng);

  auto image = std::make_shared<CursorImage>();
  image->rgba = std::move(*rgba);
  image->width = *width;
  image->height = *height;
  image->hotspot_x = *hot_x;
  image->hotspot_y = *hot_y;
  return std::shared_ptr<const CursorImage>(std::move(image));
}

}  // namespace kestrune::render::side_cursor
