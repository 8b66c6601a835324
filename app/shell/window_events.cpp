/*
 * Decides what happens when a window is closed, destroyed, resized or changes focus. A close
 * request is answered by its own function, which may hide the main window instead. Destruction
 * does the clean-up: focus, keyboard, window handles, terminal or approval work tied to the label,
 * and the bridge's record of the window. The focus set is shared state, changed under its lock,
 * and the hooks are called after that lock is released.
 */
#include "app/shell/window_events.hpp"

#include <charconv>

#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "app/window_routines.hpp"

namespace kestrune::app::shell {

namespace wv = platform::webview;

// Accepts one leading "+" and then digits only: "7", "+7" and "007" all give 7, while "", "+",
// "-7" and "7a" give nothing. A number beyond 64 bits, such as 18446744073709551616, passes the
// digit check but is refused by `from_chars`.
std::optional<std::uint64_t> parse_label_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The session hook is asked first, and its yes keeps the window open whatever the label is.
// Windows other than the main one then close. The main window really closes only with no tray and
// no session windows: without a tray but with one session open, it is hidden and the program keeps
// running.
wv::CloseDecision on_close_requested(const AppHandle& app, const WindowEventHooks& hooks, wv::Window& window) {
  const std::string& label = window.label();
  if (hooks.forget_session_window && hooks.forget_session_window(label)) return wv::CloseDecision::Prevent;
  if (label != kMainLabel) return wv::CloseDecision::Close;
  bool no_tray = false;
  if (auto st = app.states->try_get<state::AppState>()) no_tray = st->no_tray->load() || st->tray_missing->load();
  bool sessions = hooks.has_session_windows && hooks.has_session_windows();
  if (no_tray && !sessions) return wv::CloseDecision::Close;
  (void)window.hide();
  return wv::CloseDecision::Prevent;
}

namespace {

// Every window's native handle but the one going away.
void note_toplevels(const AppHandle& app, const WindowEventHooks& hooks, const std::string& gone) {
  if (!hooks.toplevels_changed || !app.shell) return;
  std::vector<std::uint64_t> windows;
  for (const auto& l : app.shell->labels()) {
    // The shell may still list a window while its destruction is being reported. On a focus gain
    // the name is empty and serves to leave none out.
    if (l == gone) continue;
    auto w = app.shell->window(l);
    if (!w) continue;
    if (auto h = w->native_handle(); h && *h != 0) windows.push_back(*h);
  }
  hooks.toplevels_changed(std::move(windows));
}

void on_destroyed(const AppHandle& app, const WindowEventHooks& hooks, const std::string& label) {
  bool was = false;
  bool any = false;
  {
    auto& set = focus_set();
    std::scoped_lock lock(set.mu);
    // Read before the update below changes the set, so that losing a window that did not have the
    // focus does not trigger the focus hook.
    was = set.labels.contains(label);
    any = note_window_focus(set, label, false);
  }
  // The focus rule asks the desktop's window tree: never under the focus lock.
  if (was && hooks.keyboard_focus) hooks.keyboard_focus(any);
  note_toplevels(app, hooks, label);
  if (hooks.release_keyboard) hooks.release_keyboard(label);
  std::string_view l = label;
  if (l.starts_with(kTerminalPrefix)) {
    if (auto n = parse_label_number(l.substr(kTerminalPrefix.size())); n && hooks.terminal_window_closed) {
      hooks.terminal_window_closed(app, *n);
    }
  } else if (l.starts_with(kApprovePrefix)) {
    auto n = parse_label_number(l.substr(kApprovePrefix.size()));
    auto st = app.states->try_get<state::AppState>();
    if (n && st && st->pending_approvals) {
      std::optional<core::runtime::OneshotSender<state::ApprovalAnswer>> reply;
      st->pending_approvals->with([&](state::ApprovalSenders& table) {
        // The sender is moved out and its entry erased while the table is held, but the answer is
        // sent only afterwards. A missing entry means there is nothing left to answer here, so no
        // second reply goes out.
        auto it = table.find(*n);
        if (it == table.end()) return;
        reply.emplace(std::move(it->second));
        table.erase(it);
      });
      // A window closed without a decision refuses the connection.
      if (reply) reply->send(state::ApprovalAnswer{});
    }
  }
  if (app.bridge) app.bridge->forget_window(label);
}

}  // namespace

void on_window_event(const AppHandle& app, const WindowEventHooks& hooks, wv::Window& window,
                     const wv::WindowEvent& event) {
  const std::string& label = window.label();
  switch (event.kind) {
    case wv::WindowEventKind::Resized: {
      if (label != kMainLabel) return;
      auto full = window.is_fullscreen();
      // A failed query is treated like a window that is not full screen: the child windows are
      // left as they are.
      if (!full || !*full) return;
      window.fill_child_windows();
      return;
    }
    case wv::WindowEventKind::CloseRequested:
      // The shell asks the close hook for these.
      return;
    case wv::WindowEventKind::Destroyed:
      on_destroyed(app, hooks, label);
      return;
    case wv::WindowEventKind::Focused: {
      bool any = false;
      {
        auto& set = focus_set();
        std::scoped_lock lock(set.mu);
        any = note_window_focus(set, label, event.focused);
      }
      // On a focus gain the list of native handles is renewed before the focus hook runs, with the
      // focus lock already released.
      if (event.focused) note_toplevels(app, hooks, {});
      if (hooks.keyboard_focus) hooks.keyboard_focus(any);
      // Goes out to all windows, not just to the one that lost the focus.
      if (!event.focused) emit_all(app, kWindowBlurEvent);
      return;
    }
    case wv::WindowEventKind::Moved:
    case wv::WindowEventKind::ScaleChanged:
      return;
  }
}

}  // namespace kestrune::app::shell
