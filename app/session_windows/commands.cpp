/*
 * Moves a play session's video between the main window and a window of its own, and answers the
 * pages' commands about it. Detaching, the new page's question for its payload, and reattaching
 * hold window_ops_lock to their end, so they do not mix with each other or with the close task,
 * which takes the same lock. The registry's entry for a detached session decides which window may
 * act for it. register_commands also installs the hooks that forget_window needs to start a close
 * task.
 */
#include "app/session_windows/commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/io_cmds/keyboard_capture.hpp"
#include "app/play/play_session.hpp"
#include "app/session_windows/registry.hpp"
#include "app/session_windows/video.hpp"
#include "app/shell/windows.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::session_windows {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using core::json::Value;
using core::runtime::Task;

namespace {

// A missing key and a value that is not a string both give null, which lets window_title go on to
// its next choice.
const std::string* string_at(const Value& v, std::string_view key) {
  const Value* found = v.find(key);
  return found ? found->if_string() : nullptr;
}

// A missing window gives an empty label, which equals no session label, so the caller checks
// refuse it.
std::string label_of(const commands::WindowHandle& win) { return win ? win->label() : std::string(); }

std::shared_ptr<state::AppState> state_of(const shell::AppHandle& app) {
  return app.states ? app.states->try_get<state::AppState>() : nullptr;
}

bool is_play_session(const state::AppState& st, std::uint64_t id) {
  return play::with_session(st, id, [](play::PlaySession&) { return true; }).has_value();
}

template <class R>
Answer<R> fail(std::string_view text) {
  return kestrune::err(std::string(text));
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::detach_session>> detach_session(shell::AppHandle app, commands::WindowHandle win,
                                                  std::shared_ptr<state::AppState> st, std::uint64_t id,
                                                  Value payload) {
  using R = rows::detach_session;
  // The checks come after the lock, because an earlier holder may have detached or ended the
  // session while this call waited.
  auto ops = co_await window_ops_lock().acquire();
  if (label_of(win) != shell::kMainLabel || !st || !is_play_session(*st, id)) co_return fail<R>(kNotDetachable);
  const std::string label = session_label(id);
  if (live_window(app, label)) co_return fail<R>(kAlreadyWindowed);
  // Kept for the way back: if the new window cannot be shown, the video returns here.
  auto caller = live_window(app, shell::kMainLabel);

  // The title must be read before the payload is moved into the registry. The entry goes in before
  // the window opens, so a close of that window already finds the session detached.
  const std::string title = window_title(payload);
  (void)detached_remove(id);  // an older payload is dropped
  (void)detached_insert(id, std::move(payload));

  shell::WindowRequest request;
  request.label = label;
  // For session 7 this is "index.html?session=7".
  request.url = "index.html?session=" + std::to_string(id);
  request.title = title;
  request.width = kWindowWidth;
  request.height = kWindowHeight;
  request.min_width = kWindowMinWidth;
  request.min_height = kWindowMinHeight;
  // The window stays hidden until the video is in it; show comes after move_video.
  request.visible = false;
  auto built = shell::open_window(app, request);
  // Nothing has moved yet, so dropping the entry undoes the whole detach.
  if (!built) {
    (void)detached_remove(id);
    co_return kestrune::err(std::move(built).error());
  }
  std::shared_ptr<platform::webview::Window> window = *built;

  auto moved = co_await move_video(app, st, id, window);
  if (!moved) {
    (void)detached_remove(id);
    (void)window->destroy();
    co_return kestrune::err(std::move(moved).error());
  }
  if (auto shown = window->show(); !shown) {
    // The video is already in the new window and has to leave it before that window is destroyed.
    // The result is ignored, as the page gets the error from show.
    if (caller) (void)co_await move_video(app, st, id, caller);
    (void)detached_remove(id);
    (void)window->destroy();
    co_return kestrune::err(std::move(shown).error());
  }
  (void)window->set_focus();
  co_return Reply::null();
}

Task<Answer<rows::detached_session>> detached_session(commands::WindowHandle win, std::uint64_t id) {
  using R = rows::detached_session;
  // Waits for a detach still under way, so its own page is answered after it.
  auto ops = co_await window_ops_lock().acquire();
  if (label_of(win) != session_label(id)) co_return fail<R>(kWrongWindow);
  // The payload is copied and stays in the registry, so the page can ask for it again, for
  // instance after a reload.
  auto payload = detached_payload(id);
  if (!payload) co_return fail<R>(kWindowClosed);
  co_return Reply{payload->to_text()};
}

Task<Answer<rows::reattach_session>> reattach_session(shell::AppHandle app, commands::WindowHandle win,
                                                      std::uint64_t id, Value payload) {
  using R = rows::reattach_session;
  auto ops = co_await window_ops_lock().acquire();
  // A close that is already marked wins over reattaching. A close asked for after this check finds
  // the entry removed once the reattach succeeds, and its task then only clears the mark.
  if (is_closing(id)) co_return fail<R>(kClosing);
  const std::string caller_label = label_of(win);
  // For a session that is not detached the registry answers with the main label, so the first test
  // alone would let the main window through; the second refuses it.
  if (caller_label != window_label_for_session(id) || caller_label == shell::kMainLabel) co_return fail<R>(kWrongWindow);
  auto main = live_window(app, shell::kMainLabel);
  if (!main) co_return fail<R>(kNoMainWindow);
  auto st = state_of(app);
  if (!st) co_return fail<R>(kSessionEnded);

  // The video moves first: if that fails, the entry and the window are still as they were.
  auto moved = co_await move_video(app, st, id, main);
  if (!moved) co_return kestrune::err(std::move(moved).error());
  // Removed before the event, so that the session already belongs to the main window when its page
  // hears of it. The payload is kept in case the event cannot be sent.
  std::optional<Value> kept = detached_remove(id);
  auto sent = app.bridge ? app.bridge->emit_to(shell::kMainLabel, "session-reattached", payload)
                         : Result<void, std::string>(kestrune::err(std::string("no bridge")));
  if (sent) {
    (void)main->show();
    (void)main->set_focus();
    // With the entry gone, a forget_window for this label finds nothing detached and does not end
    // the session.
    if (auto own = live_window(app, caller_label)) (void)own->destroy();
    co_return Reply::null();
  }
  // Still detached: its entry back, its video back in its own window.
  if (kept) (void)detached_insert(id, std::move(*kept));
  if (auto own = live_window(app, caller_label)) (void)co_await move_video(app, st, id, own);
  co_return kestrune::err(std::move(sent).error());
}

#pragma GCC diagnostic pop

Answer<rows::close_session_window> close_session_window(commands::WindowHandle win, std::uint64_t id) {
  using R = rows::close_session_window;
  const std::string caller = label_of(win);
  // The main window may close any session's window.
  if (caller != shell::kMainLabel && caller != window_label_for_session(id)) return fail<R>(kWrongWindow);
  // This only starts the close: the reply can reach the page before the session has stopped and
  // the window has gone. It fails when the session is not detached or no close hook is installed.
  if (!forget_window(session_label(id))) return fail<R>(kWindowUnavailable);
  return Reply::null();
}

}  // namespace

// The first string found wins: session.label, then session itself, target and name. A payload with
// session {"id": 3} and target "Den" gives "Kestrune — Den", since that session has no label and
// is not a string. An empty string counts as found.
std::string window_title(const Value& payload) {
  std::string name = "Session";
  const Value* session = payload.find("session");
  if (const std::string* s = session ? string_at(*session, "label") : nullptr) {
    name = *s;
  } else if (const std::string* s2 = string_at(payload, "session")) {
    name = *s2;
  } else if (const std::string* t = string_at(payload, "target")) {
    name = *t;
  } else if (const std::string* n = string_at(payload, "name")) {
    name = *n;
  }
  return "Kestrune — " + name;
}

void register_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::detach_session>([app](commands::AppHandle, commands::WindowHandle win,
                                           std::shared_ptr<state::AppState> st, std::uint64_t id, Value payload) {
    return detach_session(app, std::move(win), std::move(st), id, std::move(payload));
  });
  registry.set<rows::detached_session>(
      [](commands::WindowHandle win, std::uint64_t id) { return detached_session(std::move(win), id); });
  registry.set<rows::reattach_session>(
      [app](commands::AppHandle, commands::WindowHandle win, std::uint64_t id, Value payload) {
        return reattach_session(app, std::move(win), id, std::move(payload));
      });
  registry.set<rows::close_session_window>(
      [](commands::AppHandle, commands::WindowHandle win, std::uint64_t id) {
        return close_session_window(std::move(win), id);
      });
  // Nothing to place on this platform: the video follows its parent window.
  registry.set<rows::mac_video_rect>([](commands::AppHandle, commands::WindowHandle win, std::uint64_t id,
                                        commands::Quad, commands::Quad) -> Answer<rows::mac_video_rect> {
    (void)(label_of(win) == window_label_for_session(id));
    return Reply::null();
  });
  // These hooks belong to the process, so a second registration replaces the first one's, along
  // with the app handle they captured.
  set_forget_hooks(ForgetHooks{
      .stop_capture_for_window = [](const std::string& label) { io_cmds::release_window_capture(label); },
      .start_close_task =
          [app](const std::string& label, std::uint64_t id) {
            // Spawned rather than awaited, so forget_window returns at once even while another
            // operation holds window_ops_lock.
            core::runtime::spawn(close_session_task(app, label, id), "session window close");
          },
  });
}

}  // namespace kestrune::app::session_windows
