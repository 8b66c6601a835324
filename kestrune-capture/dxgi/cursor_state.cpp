/*
 * Keeps the pointer's shape and place in source.cursor, where the overlay and the frame loop read
 * them. A shape announced by a frame is read from the duplication, converted and turned once, then
 * kept until the next one. The position comes first from the frame and is then overwritten by the
 * system's current one, which lets the pointer move between desktop updates.
 */
#include "kestrune-capture/dxgi/cursor_state.hpp"

#include "kestrune-capture/dxgi/dxgi_capture.hpp"

namespace kestrune::capture::dxgi {
namespace {

using platform::capture::PointerShapeType;

bool drawable_type(std::uint32_t type) {
  return type == static_cast<std::uint32_t>(PointerShapeType::Monochrome) ||
         type == static_cast<std::uint32_t>(PointerShapeType::Colour) ||
         type == static_cast<std::uint32_t>(PointerShapeType::MaskedColour);
}

}  // namespace

int rotation_degrees(platform::capture::Rotation rotation) {
  switch (rotation) {
    case platform::capture::Rotation::Rotate90:
      return 90;
    case platform::capture::Rotation::Rotate180:
      return 180;
    case platform::capture::Rotation::Rotate270:
      return 270;
    default:
      return 0;
  }
}

Result<void, platform::capture::Error> CursorState::update_shape(DxgiCapture& source,
                                                                 const platform::capture::FrameInfo& info,
                                                                 int rotation_degrees) {
  CursorState& c = source.cursor;
  if (info.shape_changed && source.duplication) {
    auto shape = source.duplication->pointer_shape();
    // Returns before the resets below, so the old shape stays drawable; the position in this
    // frame's info is skipped too.
    if (!shape) return err(std::move(shape).error());
    c.colour.reset();
    c.invert.reset();
    c.shape_width = 0;
    c.shape_height = 0;
    // A kind we cannot draw leaves the pointer without a shape until the next one.
    if (drawable_type(shape->type)) {
      auto image = cursor_image::convert(shape->data, shape->type, shape->width, shape->height, shape->pitch);
      if (image) {
        c.colour =
            cursor_image::rotate(Bitmap{std::move(image->colour), image->width, image->height}, rotation_degrees);
        if (image->invert) {
          c.invert =
              cursor_image::rotate(Bitmap{std::move(*image->invert), image->width, image->height}, rotation_degrees);
        }
        // The size stays nonzero only after a successful conversion; the frame loop takes 0 × 0 as
        // nothing to draw.
        c.shape_width = image->width;
        c.shape_height = image->height;
        c.hot_x = shape->hot_x;
        c.hot_y = shape->hot_y;
      }
    }
  }
  if (info.position_updated) {
    c.visible = info.visible;
    c.x = info.x;
    c.y = info.y;
  }
  return {};
}

void CursorState::update_position(DxgiCapture& source) {
  if (!source.factory) return;
  auto pointer = source.factory->cursor_info();
  if (!pointer) return;
  // Read once and kept until duplicate() resets it, since the output may have moved or changed by
  // then.
  if (!source.output_rect) {
    auto rect = source.factory->output_rect(source.output);
    if (!rect) return;
    source.output_rect = *rect;
  }
  const platform::capture::Rect& r = *source.output_rect;
  CursorState& c = source.cursor;
  // The right and bottom edges are exclusive, so a pointer on the border of two adjoining outputs
  // shows on one only.
  c.visible =
      pointer->showing && r.left <= pointer->x && pointer->x < r.right && r.top <= pointer->y && pointer->y < r.bottom;
  // Subtracted in 64 bits so extreme coordinates cannot overflow. With left 1920, a pointer at
  // 2000 and hot spot 4, x is 76.
  c.x = platform::capture::clamp_coordinate(std::int64_t{pointer->x} - r.left - c.hot_x);
  c.y = platform::capture::clamp_coordinate(std::int64_t{pointer->y} - r.top - c.hot_y);
}

}  // namespace kestrune::capture::dxgi
