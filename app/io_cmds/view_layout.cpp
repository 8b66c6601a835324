#include "app/io_cmds/view_layout.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/io_cmds/keyboard_capture.hpp"
#include "app/play/play_session.hpp"
#include "app/session_windows/registry.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::io_cmds {

namespace rows = commands::rows;
namespace log = core::log;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;

namespace {

std::int32_t scaled(std::int32_t v, double scale) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // std::round halves away from zero; the clamp comes before the conversion,
  // which would overflow on a huge product.
  const double r = std::round(static_cast<double>(v) * scale);
  if (r <= lo) return std::numeric_limits<std::int32_t>::min();
  if (r >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Physical pixels per logical one; 1.0 when the window cannot say. GTK on X
// only ever gives a whole number here.
double window_scale(const shell::AppHandle& app, const std::string& label) {
  auto window = session_windows::live_window(app, label);
  if (!window) return 1.0;
  auto s = window->scale_factor();
  if (!s.ok() || !std::isfinite(*s) || *s <= 0) return 1.0;
  return *s;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::set_active_session>> set_active_session(shell::AppHandle app, std::string caller,
                                                          std::shared_ptr<state::AppState> st, std::uint64_t id) {
  if (!st || !window_has_focus(app, caller) || session_windows::window_label_for_session(id) != caller)
    co_return Reply::null();
  const std::uint64_t former = st->active_play_session->exchange(id, std::memory_order_acq_rel);
  // One pane shows one session: its capture stays whichever session is marked active.
  if (former != id && st->pane_count->get() > 1) end_capture_unless(id);
  co_return Reply::null();
}

Task<Answer<rows::set_pane_count>> set_pane_count(std::shared_ptr<state::AppState> st, std::uint64_t count) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  if (st) st->pane_count->set(static_cast<std::uint32_t>(count > most ? most : count));
  co_return Reply::null();
}

#pragma GCC diagnostic pop

Answer<rows::native_view_rect> native_view_rect(const shell::AppHandle& app, const std::string& caller,
                                                const std::shared_ptr<state::AppState>& st, std::uint64_t id,
                                                std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  if (!st || session_windows::window_label_for_session(id) != caller) return Reply::null();
  const auto r = scale_view_rect(x, y, w, h, window_scale(app, caller));
  auto input = play::with_session(*st, id, [&](play::PlaySession& s) {
    {
      std::scoped_lock hold(s.view_state->mu);
      s.view_state->view_rect = play::ViewRect{r[0], r[1], r[2], r[3]};
    }
    return s.renderer_stdin;
  });
  // After the table's lock; the write never waits on a program that does not read.
  if (input && *input) {
    (void)(*input)->write_line("viewrect " + std::to_string(r[0]) + " " + std::to_string(r[1]) + " " +
                               std::to_string(r[2]) + " " + std::to_string(r[3]));
  }
  return Reply::null();
}

Answer<rows::set_window_fullscreen> set_window_fullscreen(const shell::AppHandle& app, const std::string& caller,
                                                          bool on) {
  log::info(kIoCmdsTarget, kSetWindowFullscreen, {{"on", on}});
  auto window = session_windows::live_window(app, caller);
  if (window && app.shell) {
    app.shell->run_on_main([window, on] {
      // Leaving full screen, the window must not stay above the others.
      if (!on) (void)window->set_always_on_top(false);
      (void)window->set_fullscreen(on);
      (void)window->set_focus();
    });
  }
  return Reply::null();
}

}  // namespace

std::array<std::int32_t, 4> scale_view_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                            double scale) {
  return {scaled(x, scale), scaled(y, scale), scaled(w, scale), scaled(h, scale)};
}

void register_view_layout_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::set_active_session>(
      [app](commands::WindowHandle win, std::shared_ptr<state::AppState> st, std::uint64_t id) {
        return set_active_session(app, label_of(win), std::move(st), id);
      });
  registry.set<rows::set_pane_count>(
      [](std::shared_ptr<state::AppState> st, std::uint64_t count) { return set_pane_count(std::move(st), count); });
  registry.set<rows::native_view_rect>([app](commands::AppHandle, commands::WindowHandle win,
                                             std::shared_ptr<state::AppState> st, std::uint64_t id, std::int32_t x,
                                             std::int32_t y, std::int32_t w, std::int32_t h) {
    return native_view_rect(app, label_of(win), st, id, x, y, w, h);
  });
  registry.set<rows::set_window_fullscreen>(
      [app](commands::WindowHandle win, std::shared_ptr<state::AppState>, bool on) {
        return set_window_fullscreen(app, label_of(win), on);
      });
  // Accepted and without effect: what the page means by its areas and holes is not settled.
  registry.set<rows::set_drag_areas>(
      [](commands::WindowHandle, commands::Rects, commands::Rects) -> Answer<rows::set_drag_areas> {
        return Reply::null();
      });
}

}  // namespace kestrune::app::io_cmds
