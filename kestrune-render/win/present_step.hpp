#pragma once
// The present step of the main loop, for a pass that showed no picture:
// the stall rule (3 s without units, or without a picture where the loop
// counts them, sets `stream_stalled`), then the clear colour on every pass
// while no decoder exists; once one exists, a redraw of the current picture
// only when something on screen can have changed, at most once per 16 ms.

#include <chrono>
#include <optional>

#include "kestrune-render/win/renderer.hpp"
#include "platform/clock.hpp"

namespace kestrune::render::win {

inline constexpr std::chrono::seconds kStallAfter{3};
inline constexpr std::chrono::milliseconds kRedrawInterval{16};

struct PresentTiming {
  platform::MonoTime arrival{};  // when access units last arrived (or the renderer was built)
  platform::MonoTime redraw{};   // the last redraw, or when the loop began
  bool dirty = false;            // the window's placement changed in a pass without units
  // When a picture last reached the window (or the loop began); units that
  // give no picture count as none. Not counted when empty.
  std::optional<platform::MonoTime> picture;
};

// What else keeps a still picture changing.
struct OverlayActivity {
  bool message_showing = false;
  bool side_cursor_visible = false;
};

enum class PresentOutcome : std::uint8_t {
  WithoutDecoder,  // the clear colour was presented
  Redrawn,
  Deferred,     // a redraw is wanted, but the last one was under 16 ms ago
  NothingToDo,  // nothing can have changed; the dirty mark is cleared
};

PresentOutcome present_step(Renderer& renderer, PresentTiming& timing, platform::MonoTime now,
                            const OverlayActivity& activity);

// A pass took access units: the wait for units starts again; the stream
// stays stalled only when no picture came for 3 s.
void note_units_taken(PresentTiming& timing, platform::MonoTime now);

// A picture reached the window: not stalled.
void note_picture_shown(PresentTiming& timing, platform::MonoTime now);

}  // namespace kestrune::render::win
