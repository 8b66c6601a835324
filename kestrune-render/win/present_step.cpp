#include "kestrune-render/win/present_step.hpp"

namespace kestrune::render::win {

PresentOutcome present_step(Renderer& renderer, PresentTiming& timing, platform::MonoTime now,
                            const OverlayActivity& activity) {
  if (!renderer.decoder) {
    renderer.present_without_decoder();
    return PresentOutcome::WithoutDecoder;
  }
  if (now - timing.arrival >= kStallAfter) set_stream_stalled(true);
  const bool wanted = timing.dirty || activity.message_showing || activity.side_cursor_visible || stream_stalled();
  if (!wanted) {
    timing.dirty = false;
    return PresentOutcome::NothingToDo;
  }
  if (now - timing.redraw < kRedrawInterval) return PresentOutcome::Deferred;
  renderer.redraw();
  timing.redraw = now;
  timing.dirty = false;
  return PresentOutcome::Redrawn;
}

void note_units_taken(PresentTiming& timing, platform::MonoTime now) {
  set_stream_stalled(false);
  timing.arrival = now;
}

}  // namespace kestrune::render::win
