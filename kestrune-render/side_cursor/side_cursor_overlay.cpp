/*
 * Draws the host's pointer over the video. sync_texture uploads a new cursor image and stores its
 * texture, hotspot and size in the renderer's slot; placement turns a position in the video into a
 * rectangle in overlay points; draw paints that rectangle. placement gives nothing until a texture
 * has been uploaded, so sync_texture has to run first.
 */
#include "kestrune-render/side_cursor/side_cursor_overlay.hpp"

#include <imgui.h>

#include <algorithm>

#include "kestrune-render/win/overlay_context.hpp"
#include "kestrune-render/win/video_rects.hpp"

namespace kestrune::render::side_cursor {

win::ColorImage premultiplied(const CursorImage& image) {
  win::ColorImage out{static_cast<std::size_t>(image.width), static_cast<std::size_t>(image.height), image.rgba};
  // The bound leaves out an incomplete last pixel. The alpha byte itself stays as it is, and
  // opaque pixels need no change.
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    const std::uint8_t a = out.rgba[i + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) out.rgba[i + c] = win::premultiply_channel(out.rgba[i + c], a);
  }
  return out;
}

void sync_texture(win::Renderer& renderer, const SideCursorState& cursor) {
  // Returns before the generation is marked as seen, so the image is still uploaded once an
  // overlay exists.
  if (!renderer.overlay) return;
  win::SideCursorSlot& slot = renderer.side_cursor;
  const std::uint64_t generation = cursor.generation();
  if (generation == slot.seen_generation) return;
  slot.seen_generation = generation;
  // Read after the generation: should the state change between the two reads, the other order
  // could mark the new generation as seen with the old image.
  const std::shared_ptr<const CursorImage> image = cursor.image();
  // With no image the slot keeps its previous texture and size, and this generation is not looked
  // at again.
  if (!image) return;
  slot.texture =
      renderer.overlay->set_texture(kSideCursorTextureName, premultiplied(*image), win::TextureFilter::Nearest);
  slot.hotspot_x = image->hotspot_x;
  slot.hotspot_y = image->hotspot_y;
  slot.width = static_cast<float>(image->width);
  slot.height = static_cast<float>(image->height);
}

std::optional<CursorPlacement> placement(const win::SideCursorSlot& slot, win::PixelSize video,
                                         win::PixelSize window, win::ScaleMode mode, float pixels_per_point,
                                         float x, float y) {
  if (!slot.texture || video.width == 0 || video.height == 0) return std::nullopt;
  // The video's own blit mapping, so the pointer lands where the picture does.
  const win::VideoRects r = win::video_rects(mode, video.width, video.height, window.width, window.height);
  const auto sx = static_cast<float>(r.source.left);
  const auto sy = static_cast<float>(r.source.top);
  const auto sw = static_cast<float>(r.source.right - r.source.left);
  const auto sh = static_cast<float>(r.source.bottom - r.source.top);
  const auto dx = static_cast<float>(r.destination.left);
  const auto dy = static_cast<float>(r.destination.top);
  const auto dw = static_cast<float>(r.destination.right - r.destination.left);
  const auto dh = static_cast<float>(r.destination.bottom - r.destination.top);
  // Window pixels per video pixel; the lower bound of 1 avoids dividing by zero when the source
  // rectangle is empty.
  const float kx = dw / std::max(sw, 1.0f);
  const float ky = dh / std::max(sh, 1.0f);
  const auto vw = static_cast<float>(video.width);
  const auto vh = static_cast<float>(video.height);
  // x and y are fractions of the video's size. For a 1920-wide video shown whole at 960 from the
  // left edge, kx is 0.5; x = 0.5 with a hotspot of 4 gives 960 * 0.5 - 4 * 0.5 = 478 pixels. At 2
  // pixels per point that is 239 points, and a 32-pixel cursor is 8 points wide.
  const float left = (x * vw - sx) * kx + dx - slot.hotspot_x * kx;
  const float top = (y * vh - sy) * ky + dy - slot.hotspot_y * ky;
  return CursorPlacement{*slot.texture, {left / pixels_per_point, top / pixels_per_point,
                                         slot.width * kx / pixels_per_point, slot.height * ky / pixels_per_point}};
}

std::optional<CursorPlacement> placement(const win::Renderer& renderer, float x, float y) {
  // Without an overlay the default scale stands in.
  const float ppp = renderer.overlay ? renderer.overlay->pixels_per_point : win::kOverlayPixelsPerPoint;
  return placement(renderer.side_cursor, renderer.video_size, renderer.window_size, win::scale_mode(), ppp, x, y);
}

void draw(const CursorPlacement& p) {
  const win::PointRect& r = p.rect;
  // The foreground list is painted above all ImGui windows, and must be filled between NewFrame
  // and Render. White as the tint leaves the texture's colours unchanged.
  ImGui::GetForegroundDrawList()->AddImage(win::toolkit_texture(p.texture),
                                           ImVec2(r.x, r.y), ImVec2(r.x + r.width, r.y + r.height), ImVec2(0, 0),
                                           ImVec2(1, 1), IM_COL32_WHITE);
}

}  // namespace kestrune::render::side_cursor
