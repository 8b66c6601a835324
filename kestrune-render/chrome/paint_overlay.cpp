/*
 * Gathers what there is to show, draws it between begin_pass and end_pass, and gives the resulting
 * textures and primitives to the painter. Texts and layouts sit in one static record whose
 * capacity carries over to the next pass, so the function must not be entered twice at once.
 */
#include "kestrune-render/chrome/paint_overlay.hpp"

#include "kestrune-render/chrome/panels.hpp"
#include "kestrune-render/side_cursor/side_cursor_overlay.hpp"
#include "kestrune-render/win/process_state.hpp"

namespace kestrune::render::chrome {
namespace {

// Storage reused from pass to pass, so a steady overlay allocates nothing
// (the step runs on the main thread only).
struct PassScratch {
  TakenMessage message;
  StoppedPanelLayout stopped;
  std::string reason;
  MessagePanelLayout message_panel;
};

PassScratch& scratch() {
  static PassScratch s;
  return s;
}

}  // namespace

void paint_overlay(win::Renderer& renderer, MessageSlot& messages, const side_cursor::SideCursorState& cursor) {
  side_cursor::sync_texture(renderer, cursor);
  std::optional<side_cursor::CursorPlacement> pointer;
  if (const auto at = cursor.read()) pointer = side_cursor::placement(renderer, at->x, at->y);

  PassScratch& s = scratch();
  // Runs before the early returns because this call also empties an expired slot. On false,
  // s.message may still hold the previous text, so only the flag tells whether to draw it.
  const bool message = messages.take_into(s.message);
  const bool stalled = win::stream_stalled();
  if (!message && !stalled && !pointer) return;
  if (!renderer.painter || !renderer.back_buffer_view || !renderer.overlay) return;

  win::OverlayContext& context = *renderer.overlay;
  const win::PixelSize size = renderer.window_size;
  context.begin_pass(size.width, size.height);
  // Layout works in points, the painter in pixels: 2560 pixels at 2 pixels per point are 1280
  // points.
  const float screen_w = static_cast<float>(size.width) / context.pixels_per_point;
  const float screen_h = static_cast<float>(size.height) / context.pixels_per_point;
  if (stalled) {
    win::stall_reason_into(s.reason);
    layout_stopped_panel(context, screen_w, screen_h, s.stopped, s.reason);
    draw_stopped_panel(context, s.stopped);
  }
  if (message) {
    // The laid-out lines are views into s.message.text, so that string must not change before the
    // draw call that follows.
    layout_message_panel(context, screen_w, screen_h, s.message.text, s.message_panel);
    draw_message_panel(context, s.message_panel, s.message.opacity);
  }
  if (pointer) side_cursor::draw(*pointer);
  const win::OverlayOutput& out = context.end_pass();

  (void)renderer.painter->update_textures(*renderer.device, out.textures);
  (void)renderer.painter->paint(*renderer.device, *renderer.back_buffer_view, size.width, size.height,
                                context.pixels_per_point, out.primitives);
}

void paint_overlay(win::Renderer& renderer) { paint_overlay(renderer, message_slot(), side_cursor::state()); }

}  // namespace kestrune::render::chrome
