/*
 * Keeps the stall flag and paces redraws through the times in PresentTiming. The two note
 * functions move the times that present_step measures from; present_step only ever raises the
 * flag, and lowering it is left to them.
 */
#include "kestrune-render/win/present_step.hpp"

namespace kestrune::render::win {

namespace {

// False while no picture time is set, so such a loop is judged by arriving units alone.
bool without_pictures(const PresentTiming& timing, platform::MonoTime now) {
  return timing.picture && now - *timing.picture >= kStallAfter;
}

}  // namespace

PresentOutcome present_step(Renderer& renderer, PresentTiming& timing, platform::MonoTime now,
                            const OverlayActivity& activity) {
  // Also before any decoder: a stream that never plays says so.
  if (now - timing.arrival >= kStallAfter || without_pictures(timing, now)) set_stream_stalled(true);
  if (!renderer.decoder) {
    renderer.present_without_decoder();
    return PresentOutcome::WithoutDecoder;
  }
  const bool wanted = timing.dirty || activity.message_showing || activity.side_cursor_visible || stream_stalled();
  if (!wanted) {
    timing.dirty = false;
    return PresentOutcome::NothingToDo;
  }
  // Returns with the dirty mark still set, so a later pass makes up the redraw.
  if (now - timing.redraw < kRedrawInterval) return PresentOutcome::Deferred;
  renderer.redraw();
  timing.redraw = now;
  timing.dirty = false;
  return PresentOutcome::Redrawn;
}

void note_units_taken(PresentTiming& timing, platform::MonoTime now) {
  set_stream_stalled(without_pictures(timing, now));
  timing.arrival = now;
}

void note_picture_shown(PresentTiming& timing, platform::MonoTime now) {
  set_stream_stalled(false);
  clear_stall_reason();
  timing.picture = now;
}

}  // namespace kestrune::render::win
