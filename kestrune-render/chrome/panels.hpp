#pragma once
// The overlay's two panels: the stopped panel in the middle of the window
// while the stream delivers no pictures, and the message panel at the
// bottom. Each is laid out first (in logical points, into storage that is
// reused from pass to pass) and then drawn as a non-movable area of the
// toolkit that takes no input; the message panel lies above the stopped
// panel where they meet.

#include <string>
#include <string_view>
#include <vector>

#include "kestrune-render/win/overlay_context.hpp"

namespace kestrune::render::chrome {

inline constexpr std::string_view kStoppedLabel =
    "Stream stopped \xE2\x80\x94 the host may have stopped screen sharing.";
inline constexpr std::string_view kStoppedSign = "!";

inline constexpr float kStoppedMarginX = 22.0f;
inline constexpr float kStoppedMarginY = 18.0f;
inline constexpr float kStoppedContentWidth = 320.0f;
inline constexpr float kSignBoxWidth = 34.0f;
inline constexpr float kSignBoxHeight = 30.0f;
inline constexpr float kSignGap = 6.0f;
inline constexpr float kMessageMarginX = 14.0f;
inline constexpr float kMessageMarginY = 8.0f;
inline constexpr float kMessageLift = 28.0f;  // the panel's bottom edge above the window's

using win::PointRect;

struct TextLine {
  std::string_view text;  // borrowed from the laid-out text
  float x = 0;
  float y = 0;
  float width = 0;
};

struct StoppedPanelLayout {
  std::string text;  // what the lines borrow from
  PointRect panel;
  float sign_x = 0;  // the centre of the sign's box
  float sign_y = 0;
  std::vector<TextLine> lines;
};

struct MessagePanelLayout {
  PointRect panel;
  std::vector<TextLine> lines;
};

// Centred on the screen rectangle of `screen_width` × `screen_height`
// points. The label wraps within 320 points (less when the screen is too
// narrow for the panel), each line centred; a reason, when there is one,
// follows it as a paragraph of its own.
void layout_stopped_panel(const win::OverlayContext& context, float screen_width, float screen_height,
                          StoppedPanelLayout& out, std::string_view reason = {});
// At the bottom centre, its bottom edge 28 points above the screen's. The
// text wraps only where the screen is too narrow for it.
void layout_message_panel(const win::OverlayContext& context, float screen_width, float screen_height,
                          std::string_view text, MessagePanelLayout& out);

// During an overlay pass.
void draw_stopped_panel(const win::OverlayContext& context, const StoppedPanelLayout& layout);
void draw_message_panel(const win::OverlayContext& context, const MessagePanelLayout& layout, float opacity);

}  // namespace kestrune::render::chrome
