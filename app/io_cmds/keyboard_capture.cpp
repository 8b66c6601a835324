#include "app/io_cmds/keyboard_capture.hpp"

#include <mutex>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/kbdhook/engage.hpp"
#include "app/kbdhook/imp.hpp"
#include "app/play/play_session.hpp"
#include "app/session_windows/registry.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::io_cmds {

namespace rows = commands::rows;
namespace log = core::log;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;

namespace {

struct OwnerCell {
  std::mutex mu;
  std::optional<CaptureOwner> owner;  // guarded by mu; held across the hook's start and stop only
};

OwnerCell& owner_cell() {
  static OwnerCell cell;
  return cell;
}

struct HookSeam {
  std::mutex mu;  // a leaf lock: copied out, never held across a call
  KeyboardHook hook;
};

HookSeam& hook_seam() {
  static HookSeam seam;
  return seam;
}

KeyboardHook current_hook() {
  auto& s = hook_seam();
  std::scoped_lock hold(s.mu);
  return s.hook;
}

void hook_start(const shell::AppHandle& app, std::shared_ptr<play::InputSink> sink, bool mouse, std::uint64_t id) {
  if (auto h = current_hook(); h.start) return h.start(app, std::move(sink), mouse, id);
  kbdhook::start_capture(app, std::move(sink), mouse, id);
}
void hook_stop() {
  if (auto h = current_hook(); h.stop) return h.stop();
  kbdhook::stop_capture();
}
void hook_engage(const shell::AppHandle& app) {
  if (auto h = current_hook(); h.engage) return h.engage(app);
  kbdhook::engage(app);
}

// With the owner's lock held: nobody owns the capture, or this window does.
bool may_act(const OwnerCell& cell, const std::string& label) { return !cell.owner || cell.owner->label == label; }

bool caller_may_act(const std::string& label) {
  auto& cell = owner_cell();
  std::scoped_lock hold(cell.mu);
  return may_act(cell, label);
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::kbd_capture_start>> kbd_capture_start(shell::AppHandle app, std::string caller,
                                                        std::shared_ptr<state::AppState> st, std::uint64_t id,
                                                        bool mouse) {
  if (session_windows::window_label_for_session(id) != caller || !window_has_focus(app, caller))
    co_return kestrune::err(std::string(kFocusTheSessionWindow));
  log::info(kIoCmdsTarget, kTookControl, {{"id", id}, {"mouse", mouse}});
  auto sink = st ? play::with_session(*st, id, [](play::PlaySession& s) { return s.input_sink; }) : std::nullopt;
  if (!sink) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  auto take_over = [app, sink = std::move(*sink), mouse, id, caller] {
    auto& cell = owner_cell();
    std::scoped_lock hold(cell.mu);
    // A former owner is simply replaced: the hook's start has replaced its target.
    hook_start(app, sink, mouse, id);
    cell.owner = CaptureOwner{id, caller};
  };
  // The hook's start may engage at once, which asks the session's window
  // for its handle on the main thread; the main thread's own commands take
  // the owner's lock, so the lock is held there, never here while waiting.
  if (!app.shell || app.shell->on_main_thread()) {
    take_over();
    co_return Reply::null();
  }
  auto [finished, taken] = core::runtime::make_oneshot<bool>();
  app.shell->run_on_main([take_over, done = std::make_shared<core::runtime::OneshotSender<bool>>(std::move(finished))] {
    take_over();
    (void)done->send(true);
  });
  (void)co_await taken.receive();
  co_return Reply::null();
}

Task<Answer<rows::kbd_capture_stop>> kbd_capture_stop(std::string caller, std::optional<std::uint64_t> id) {
  auto& cell = owner_cell();
  std::scoped_lock hold(cell.mu);
  const bool others = cell.owner && (cell.owner->label != caller || (id && *id != cell.owner->play_id));
  if (!others) {
    hook_stop();
    cell.owner.reset();
  }
  co_return Reply::null();
}

Task<Answer<rows::confine_pointer>> confine_pointer(shell::AppHandle app, std::string caller, bool on) {
  if (caller_may_act(caller) && app.shell) {
    app.shell->run_on_main([app, caller, on] {
      if (auto window = session_windows::live_window(app, caller)) (void)window->set_cursor_grab(on);
    });
  }
  co_return Reply::null();
}

#pragma GCC diagnostic pop

}  // namespace

bool window_has_focus(const shell::AppHandle& app, const std::string& label) {
  auto window = session_windows::live_window(app, label);
  if (!window) return false;
  auto focused = window->is_focused();
  return focused.ok() && *focused;
}

void set_keyboard_hook(KeyboardHook hook) {
  auto& s = hook_seam();
  std::scoped_lock hold(s.mu);
  s.hook = std::move(hook);
}

std::optional<CaptureOwner> capture_owner() {
  auto& cell = owner_cell();
  std::scoped_lock hold(cell.mu);
  return cell.owner;
}

void release_window_capture(const std::string& label) {
  auto& cell = owner_cell();
  std::scoped_lock hold(cell.mu);
  if (!cell.owner || cell.owner->label != label) return;
  hook_stop();
  cell.owner.reset();
}

void end_capture_unless(std::uint64_t play_id) {
  auto& cell = owner_cell();
  std::scoped_lock hold(cell.mu);
  if (!cell.owner || cell.owner->play_id == play_id) return;
  hook_stop();
  cell.owner.reset();
}

void reset_capture_owner_for_tests() {
  {
    auto& cell = owner_cell();
    std::scoped_lock hold(cell.mu);
    cell.owner.reset();
  }
  set_keyboard_hook({});
}

std::string label_of(const commands::WindowHandle& win) { return win ? win->label() : std::string(); }

void register_keyboard_capture_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::kbd_capture_start>([app](commands::AppHandle, commands::WindowHandle win,
                                              std::shared_ptr<state::AppState> st, std::uint64_t id, bool mouse) {
    return kbd_capture_start(app, label_of(win), std::move(st), id, mouse);
  });
  registry.set<rows::kbd_capture_stop>([](commands::WindowHandle win, std::optional<std::uint64_t> id) {
    return kbd_capture_stop(label_of(win), id);
  });
  registry.set<rows::kbd_engage>([app](commands::AppHandle, commands::WindowHandle win) -> Answer<rows::kbd_engage> {
    // The hook is called after the owner's lock is released.
    if (caller_may_act(label_of(win))) hook_engage(app);
    return Reply::null();
  });
  registry.set<rows::confine_pointer>([app](commands::AppHandle, commands::WindowHandle win, bool on) {
    return confine_pointer(app, label_of(win), on);
  });
  // Accepted and without effect: what the page means by the area and by
  // `inside` is not settled, so the owner is only looked at.
  registry.set<rows::kbd_capture_area>(
      [](commands::WindowHandle win, double, double, double, double) -> Answer<rows::kbd_capture_area> {
        (void)caller_may_act(label_of(win));
        return Reply::null();
      });
  registry.set<rows::kbd_capture_pointer>([](commands::WindowHandle win, bool) -> Answer<rows::kbd_capture_pointer> {
    (void)caller_may_act(label_of(win));
    return Reply::null();
  });
}

}  // namespace kestrune::app::io_cmds
