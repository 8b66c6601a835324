#pragma once
// The overlay step, run between the video and the present of every frame:
// the side cursor's texture brought up to date and placed, the message
// taken, and then, only when something is to be shown and the renderer can
// paint, one pass of the toolkit (the stopped panel, the message panel, the
// side cursor, in that order) handed to the painter. Painter errors are
// dropped: the frame is presented without (part of) the overlay.
//
//   hooks.paint_overlay = [](win::Renderer& r) { chrome::paint_overlay(r); };

#include "kestrune-render/chrome/message_slot.hpp"
#include "kestrune-render/side_cursor/side_cursor_state.hpp"
#include "kestrune-render/win/renderer.hpp"

namespace kestrune::render::chrome {

// On the process-wide message slot and side cursor.
void paint_overlay(win::Renderer& renderer);
void paint_overlay(win::Renderer& renderer, MessageSlot& messages, const side_cursor::SideCursorState& cursor);

}  // namespace kestrune::render::chrome
