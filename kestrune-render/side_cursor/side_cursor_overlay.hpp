#pragma once
// The side cursor in a renderer's overlay: its texture kept current with
// the shared image, where it goes for the picture's scaling mode, and its
// drawing on a foreground layer of its own, above both panels and not
// clipped to the picture. Main thread only.

#include <optional>

#include "kestrune-render/side_cursor/side_cursor_state.hpp"
#include "kestrune-render/win/overlay_context.hpp"
#include "kestrune-render/win/overlay_mesh.hpp"
#include "kestrune-render/win/process_state.hpp"
#include "kestrune-render/win/renderer.hpp"

namespace kestrune::render::side_cursor {

inline constexpr std::string_view kSideCursorTextureName = "kestrune-side-cursor";

struct CursorPlacement {
  win::TextureId texture = 0;
  win::PointRect rect;
};

// Premultiplied for the painter: alpha 0 becomes transparent black, 255
// keeps the colour, the rest scale linearly.
win::ColorImage premultiplied(const CursorImage& image);

// When the generation moved since the renderer last looked, its texture is
// made from the current image (replacing the one before it) with the
// image's hotspot and size; without an image the slot stays as it is.
void sync_texture(win::Renderer& renderer, const SideCursorState& cursor = state());

// The image scaled exactly as the picture, its hotspot on the position.
// Nothing without a texture or with a picture size of 0.
std::optional<CursorPlacement> placement(const win::SideCursorSlot& slot, win::PixelSize video,
                                         win::PixelSize window, win::ScaleMode mode, float pixels_per_point,
                                         float x, float y);
std::optional<CursorPlacement> placement(const win::Renderer& renderer, float x, float y);

// During an overlay pass: the texture over the rectangle, colours unchanged.
void draw(const CursorPlacement& placement);

}  // namespace kestrune::render::side_cursor
