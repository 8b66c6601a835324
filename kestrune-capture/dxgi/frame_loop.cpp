// The frame loop of a display capture: paced ticks, an acquisition bounded
// by the time left until the frame is due, the last image sent again when
// nothing changed, switch requests, and recovery from a lost duplication,
// including the open-ended wait while the desktop cannot be duplicated.

#include "kestrune-capture/capture/capture_handle.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"
#include "kestrune-capture/frame/frame_emission.hpp"
#include "kestrune-capture/frame/frame_schedule.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::dxgi {
namespace {

namespace pc = platform::capture;
using frame::FrameSchedule;

enum class Outcome : std::uint8_t { Frame, NoNewFrame, Lost, Error };

bool desktop_busy(std::uint32_t code) {
  return code == pc::kErrorAccessDenied || code == pc::kErrorNotCurrentlyAvailable;
}

// Unspecified counts as Identity, so a switch between these two does not force a rebuild.
bool same_rotation(pc::Rotation a, pc::Rotation b) {
  const auto norm = [](pc::Rotation r) { return r == pc::Rotation::Unspecified ? pc::Rotation::Identity : r; };
  return norm(a) == norm(b);
}

}  // namespace

LoopEnd DxgiCapture::run(std::uint32_t fps, bool draw_mouse, Cell<std::int32_t>& switch_to, const Cell<bool>& stop,
                         RunContext& context) {
  if (!deps.sleeper->open_timer()) return {};
  const platform::Clock& clock = *deps.clock;
  FrameSchedule schedule = FrameSchedule::start(fps, clock.now());
  // The pipeline was built for these values. Recovery compares against them to decide whether this
  // loop can go on or a new pipeline is needed.
  const std::uint32_t start_width = mode.width;
  const std::uint32_t start_height = mode.height;
  const pc::Rotation start_rotation = mode.rotation;
  const std::uint32_t start_index = output_index;
  bool force_key = false;
  bool have_frame = false;
  platform::encoder::ImageTexture desktop_frame;
  platform::encoder::ImageTexture composed_frame;

  for (;;) {
    if (stop.load()) return {};
    // The swap takes the request out of the cell, so it is handled once. A request for the output
    // already being captured is dropped here without a rebuild.
    if (const std::int32_t wanted = switch_to.swap(kNoSwitch);
        wanted != kNoSwitch && static_cast<std::uint32_t>(wanted) != output_index) {
      return {true, static_cast<std::uint32_t>(wanted)};
    }

    const std::int64_t t = schedule.next_tick(clock.now());
    const auto timeout = schedule.acquire_timeout(t, clock.now());

    // Stays Lost when there is no duplication, which leads straight to the recovery below.
    Outcome outcome = Outcome::Lost;
    std::optional<Error> failure;
    if (duplication) {
      pc::Acquired got = duplication->acquire_next_frame(timeout);
      switch (got.status) {
        case pc::AcquireStatus::Lost:
          outcome = Outcome::Lost;
          break;
        case pc::AcquireStatus::NoNewFrame:
          outcome = Outcome::NoNewFrame;
          break;
        case pc::AcquireStatus::Failed:
          outcome = Outcome::Error;
          failure = got.error;
          break;
        case pc::AcquireStatus::Frame:
          // The pointer costs nothing but itself when its shape cannot be read.
          if (draw_mouse) (void)CursorState::update_shape(*this, got.info, rotation_degrees(mode.rotation));
          outcome = Outcome::Frame;
          break;
      }
    }

    // An acquisition can return before the tick, so the rest is slept off here to keep the pace.
    // When the tick has already passed, the loop goes on at once.
    if (const std::int64_t left = t - FrameSchedule::nanos(clock.now()); left > 0) {
      deps.sleeper->sleep_until(FrameSchedule::time_at(t));
    }

    if (outcome == Outcome::Lost || outcome == Outcome::Error) {
      // The old duplication is released before a new one is requested.
      duplication.reset();
      composition.clear();
      if (outcome == Outcome::Lost) {
        bool waiting_logged = false;
        for (;;) {
          // Each round waits 200 ms inside recreate() and then retries there, so this loop does
          // not spin while the desktop stays busy.
          auto again = recreate();
          if (again) {
            if (waiting_logged) core::log::info(kDeviceTarget, kDesktopBackLog);
            break;
          }
          // Only a busy desktop is worth an open-ended wait; any other code ends the run.
          if (!desktop_busy(again.error().code)) return {};
          if (stop.load()) return {};
          if (!waiting_logged) {
            core::log::info(kDeviceTarget, kDesktopWaitLog, {{"error", again.error().to_string()}});
            waiting_logged = true;
          }
        }
      } else if (!recreate()) {
        return {};
      }
      // recreate() falls back to the first output when its own is gone, so the index can change as
      // well as the size. The index returned is the one now duplicated.
      if (output_index != start_index || mode.width != start_width || mode.height != start_height) {
        return {true, output_index};
      }
      if (!same_rotation(mode.rotation, start_rotation)) return {true, output_index};
      // The stream continues on a new duplication, so the next emitted frame is requested as a key
      // frame. The schedule restarts from now because the recovery may have taken many ticks.
      force_key = true;
      schedule.restart(clock.now());
      continue;
    }
    // Nothing goes out before the first image.
    if (outcome == Outcome::NoNewFrame && !have_frame) continue;

    // Runs for repeated images too, so the pointer keeps moving over a still desktop. If the
    // system gives no position, the one from the last frame stands.
    if (draw_mouse) CursorState::update_position(*this);
    platform::encoder::Texture* send = &desktop_frame;
    desktop_frame.set(desktop_image(), mode.width, mode.height);
    // The tests run before compose(), which copies the whole image, so a hidden or shapeless
    // pointer costs no copy. A false answer from compose() leaves the plain desktop image as the
    // frame.
    if (draw_mouse && cursor.visible && cursor.colour && cursor.shape_width != 0 && cursor.shape_height != 0 &&
        CursorOverlay::compose(*this, mode.rotation)) {
      composed_frame.set(composition, mode.width, mode.height);
      send = &composed_frame;
    }
    frame::emit_frame(context, *send, force_key, clock);
    // One key frame is enough; the request is cleared once it has been passed on.
    force_key = false;
    have_frame = true;
  }
}

}  // namespace kestrune::capture::dxgi
