/*
 * Opens the files window of a play session, or raises the one already there. The command runs as a
 * coroutine that posts the work to the main thread and awaits the outcome through a oneshot. On
 * the main thread the session is looked up, the label is built from its id, and a live window with
 * that label is preferred to a new one. The outcome is an optional string: empty for success,
 * otherwise the error text.
 */
#include "app/files_window/files_window.hpp"

#include <memory>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/commands/table.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/session_windows/registry.hpp"
#include "app/shell/role_globals.hpp"
#include "app/shell/windows.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::files_window {

namespace rows = commands::rows;
using core::runtime::Task;

// The caller looks the session up and passes the answer in, so this needs no app. Title "Files"
// and peer "desk" give "Files — desk"; only the id goes into the label, so a changed peer name
// still finds the same window.
Result<WindowSpec, std::string> spec(std::uint64_t id, std::string_view peer, std::string_view title,
                                     bool session_exists) {
  if (!session_exists) return err(std::string(kNotConnected));
  WindowSpec s;
  s.label = std::string(session_windows::kFilesPrefix) + std::to_string(id);
  s.title = std::string(title) + " — " + std::string(peer);
  s.script = shell::files_script(id, peer);
  return s;
}

namespace {

bool session_exists(const shell::AppHandle& app, std::uint64_t id) {
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st || !st->sessions) return false;
  // The callback's value does not matter; what counts is whether with_session returned one at all.
  return play::with_session(*st, id, [](play::PlaySession&) { return true; }).has_value();
}

std::optional<std::string> open_window(const shell::AppHandle& app, std::uint64_t id, const std::string& peer) {
  auto made = spec(id, peer, i18n::tr("title.files"), session_exists(app, id));
  // Checked before the search for a live window, so a window left over from an ended session is
  // not raised but answered with kNotConnected.
  if (!made) return std::move(made).error();
  const WindowSpec& s = made.value();
  if (auto live = session_windows::live_window(app, s.label)) {
    (void)live->unminimize();
    (void)live->show();
    (void)live->set_focus();
    return std::nullopt;
  }
  shell::WindowRequest request;
  request.label = s.label;
  request.url = "index.html";
  request.title = s.title;
  request.width = kWindowWidth;
  request.height = kWindowHeight;
  request.min_width = kWindowMinWidth;
  request.min_height = kWindowMinHeight;
  request.center = true;
  request.role_script = s.script;
  auto opened = shell::open_window(app, request);
  if (!opened) return std::move(opened).error();
  (void)(*opened)->set_focus();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> open(const shell::AppHandle& app, std::uint64_t id, const std::string& peer) {
  auto failed = open_window(app, id, peer);
  if (failed) core::log::warn(kLogTarget, kOpenFailed, {{"error", *failed}});
  return failed;
}

namespace {

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<commands::Answer<rows::open_files_window>> open_files_window(shell::AppHandle app, std::uint64_t id,
                                                                  std::string peer) {
  if (!app.shell) co_return kestrune::err(std::string(kRequestEnded));
  auto [tx, rx] = core::runtime::make_oneshot<std::optional<std::string>>();
  // The shell's closures are copied; the reply end is shared among the copies.
  auto reply = std::make_shared<core::runtime::OneshotSender<std::optional<std::string>>>(std::move(tx));
  // All captures are owned by the closure, since it runs on the main thread while this coroutine
  // is suspended.
  app.shell->run_on_main([app, id, peer = std::move(peer), reply]() mutable {
    reply->send(open(app, id, peer));
    reply.reset();
  });
  auto answer = co_await rx.receive();
  // Two layers: no answer means the reply end went away without sending, while an answer that
  // holds a string is the error from open.
  if (!answer) co_return kestrune::err(std::string(kRequestEnded));
  if (*answer) co_return kestrune::err(std::move(**answer));
  co_return commands::Reply::null();
}

#pragma GCC diagnostic pop

}  // namespace

void register_commands(commands::Registry& registry, const shell::AppHandle& app) {
  // The handle captured at registration is used; the one passed with the command is ignored.
  registry.set<rows::open_files_window>([app](commands::AppHandle, std::uint64_t id, std::string peer) {
    return open_files_window(app, id, std::move(peer));
  });
}

}  // namespace kestrune::app::files_window
