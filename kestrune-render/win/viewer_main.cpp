/*
 * Builds the viewer's parts and then runs the loop that drives them. The detached receive thread
 * fills a shared queue; each pass takes what is there and plays it, or falls back to presenting
 * the last picture again. Commands do not call into the loop: it reads their effects through
 * engaged() and view_rect(). Size and parent changes are handled before decoding, so that a new
 * picture is drawn at the current size.
 */
#include "kestrune-render/win/viewer_main.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "kestrune-render/chrome/message_slot.hpp"
#include "kestrune-render/chrome/paint_overlay.hpp"
#include "kestrune-render/side_cursor/side_cursor_state.hpp"
#include "kestrune-render/stream/access_unit_queue.hpp"
#include "kestrune-render/stream/receiver.hpp"
#include "kestrune-render/win/device_loss.hpp"
#include "kestrune-render/win/key_wait.hpp"
#include "kestrune-render/win/placement.hpp"
#include "kestrune-render/win/program.hpp"
#include "kestrune-render/win/present_step.hpp"
#include "kestrune-render/win/unit_handling.hpp"

namespace kestrune::render::win {
namespace {

// Starts `body` on a thread of its own that is never joined.
Result<void, std::string> start_detached(std::function<void()> body) {
  // The std::thread constructor throws when the system cannot start a thread; here that becomes an
  // error value. Nobody waits for the thread, so body must own what it uses or refer to things
  // that outlive it.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  return {};
}

// A failed query becomes none. The start then uses 1x1, while the loop hands the missing size on
// to placement_for.
std::optional<PixelSize> client_of(platform::WindowSystem& windows, NativeWindow window) {
  auto got = windows.client_size(window);
  if (!got) return std::nullopt;
  return at_least_one(got->width, got->height);
}

}  // namespace

int viewer_main(const SdpInfo& sdp, NativeWindow parent, ViewerDeps deps) {
  const StatusSink status = deps.status ? deps.status : stdout_status_sink();
  const stream::DiagnosticSink diag = deps.diag ? deps.diag : stream::stderr_sink();
  // Writes one diagnostic line and yields the exit code, so a failing step can leave with a single
  // return.
  auto fatal = [&](const std::string& error) {
    diag(stream::diag_line(std::string(kFatal) + error));
    return kExitFatal;
  };
  platform::Clock& clock = deps.clock ? *deps.clock : platform::system_clock();
  platform::Sleeper& sleeper = deps.sleeper ? *deps.sleeper : platform::system_sleeper();
  platform::GpuSystem& gpu = deps.gpu ? *deps.gpu : platform::os_gpu();
  decode::DecodeDevice& decoders = deps.decoders ? *deps.decoders : decode::process_device();

  // Commands written right after the start wait in the shared state for
  // the first pass.
  if (auto started = start_detached([in = deps.commands, fx = deps.effects()] { run_command_reader(in, fx); });
      !started) {
    return fatal(started.error());
  }

  // Filled only when the window system is opened here; the raw pointer below serves both cases.
  // Being declared before the child and the renderer, it is destroyed after them on a return.
  std::unique_ptr<platform::WindowSystem> own_windows;
  platform::WindowSystem* windows = deps.windows;
  if (windows == nullptr) {
    auto opened = platform::open_window_system();
    if (!opened) return fatal(opened.error().to_string());
    own_windows = std::move(*opened);
    windows = own_windows.get();
  }

  const PixelSize start_size = client_of(*windows, parent).value_or(PixelSize{1, 1});
  auto made_child = windows->create_child(parent, kChildClass, start_size.width, start_size.height);
  if (!made_child) return fatal(made_child.error().to_string());
  std::unique_ptr<platform::ChildWindow> child = std::move(*made_child);

  RendererEnv renderer_env{gpu, clock,
                           RendererHooks{status, diag,
                                         deps.paint_overlay ? deps.paint_overlay
                                                            : [](Renderer& r) { chrome::paint_overlay(r); }}};
  auto made_renderer =
      Renderer::create(renderer_env, child->handle(), parent, start_size.width, start_size.height, sdp.codec);
  if (!made_renderer) return fatal(made_renderer.error().to_string());
  std::unique_ptr<Renderer> renderer = std::move(*made_renderer);

  // The receive thread may still be running when this function returns, so the queue and the stop
  // flag are held by shared pointers that the thread's lambda copies.
  auto queue = std::make_shared<stream::AccessUnitQueue>(diag, clock);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  stream::ReceiverDeps receiver;
  receiver.bind_address = sdp.address;
  receiver.sources = sdp.sources;
  receiver.diag = diag;
  // Only the address is kept, so the clock has to outlive the detached thread.
  receiver.clock = &clock;
  receiver.on_stall_reason = [](std::string_view reason) { set_stall_reason(reason); };
  if (auto started = start_detached([port = sdp.port, codec = sdp.codec, queue, stop, receiver] {
        stream::run_receiver(port, codec, queue, stop, receiver);
      });
      !started) {
    return fatal(started.error());
  }

  // The callback ignores its argument and asks the child for its parent at the moment of the call,
  // since the parent can change while the viewer runs.
  const RebuildEnv rebuild{renderer_env, sleeper, [&](NativeWindow) -> Result<NativeWindow, std::string> {
                             auto p = child->parent();
                             if (!p) return err(p.error().to_string());
                             return *p;
                           }};
  const RebuildTarget target{child->handle(), start_size, sdp.codec};
  const UnitEnv unit_env{decoders, clock, status, diag};
  PresentTiming timing{clock.now(), clock.now(), false, clock.now()};
  KeyWait key_wait;
  bool pointer_hidden = false;
  // Where the child window was put last; it was made at the start size.
  Placement placed{{0, 0}, start_size};

  for (;;) {
    // This comes first because the rest of the pass uses the renderer. It is given the owning
    // pointer itself, so do not keep a reference to *renderer from one pass to the next.
    if (auto kept = keep_renderer(renderer, rebuild, target, timing); !kept) return fatal(kept.error());

    auto pumped = child->pump([&](platform::WindowMessage m) {
      switch (m) {
        case platform::WindowMessage::LeftButtonDown: status(kOvEngage); break;
        // The window system keeps no copy of what was shown.
        case platform::WindowMessage::Exposed: timing.dirty = true; break;
      }
    });
    if (!pumped) return fatal(pumped.error().to_string());

    const bool now_engaged = engaged();
    // Called in every pass while input is engaged, and once more with false after it ends, which
    // shows the pointer again.
    if (now_engaged || pointer_hidden) child->set_pointer_hidden(now_engaged);
    pointer_hidden = now_engaged;

    // When the parent cannot be read, the renderer keeps the last one known.
    if (auto p = child->parent()) renderer->parent_window = *p;

    const std::optional<ViewRect> view = view_rect();
    std::optional<PixelSize> client;
    // The parent's client size is queried only when no view rectangle is set.
    if (!view) client = client_of(*windows, renderer->parent_window);
    const Placement want = placement_for(view, client);
    // Kept until the end of the pass: if no new picture gets drawn at the new placement, it marks
    // the old one for repainting.
    const bool moved = placement_changed(want, placed, *renderer);
    if (moved) {
      child->place(want.pos.x, want.pos.y, want.size.width, want.size.height);
      placed = want;
      renderer->resize(want.pos.x, want.pos.y, want.size.width, want.size.height);
    }

    stream::TakenAccessUnits taken = queue->take_all();
    const bool arrived = !taken.entries.empty();
    // Arrival is noted even if the units yield no picture; showing one is noted separately below.
    if (arrived) note_units_taken(timing, clock.now());
    // A positive result means a picture was shown, so nothing needs repainting and the next pass
    // starts without a sleep.
    if (play_taken(*renderer, taken, key_wait, unit_env) > 0) {
      note_picture_shown(timing, clock.now());
      timing.dirty = false;
      continue;
    }
    // No picture in this pass: the last one stands, with the stopped panel
    // once none has come for a while.
    if (moved) timing.dirty = true;
    const OverlayActivity activity{chrome::message_showing(), side_cursor::read().has_value()};
    (void)present_step(*renderer, timing, clock.now(), activity);
    // Units that gave no picture skip the sleep too, so the queue is looked at again at once.
    if (!arrived) sleeper.sleep_until(clock.now() + kIdleSleep);
  }
}

}  // namespace kestrune::render::win
