/*
 * Counts running agent activities, turns the count into a badge mode and brings one small window
 * in line with it. begin_activity raises the count and starts a polling task if none runs; the
 * guard it returns lowers the count again. The task asks current_mode each round and posts a
 * change to the main thread, where apply_mode opens, reshapes or closes the window. The count, the
 * time of the last end and the task flag share the lock mu_; the hooks have a lock of their own.
 */
#include "app/account/badge.hpp"

#include <utility>

#include "app/account/account.hpp"
#include "app/i18n/tr.hpp"
#include "app/shell/role_globals.hpp"
#include "app/shell/windows.hpp"
#include "kestrune-core/log/log.hpp"

// GCC 12 misreads the sized delete of the tasks' coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::account::badge {

namespace json = core::json;
namespace log = core::log;
namespace wv = platform::webview;

std::string_view mode_name(BadgeMode mode) {
  switch (mode) {
    case BadgeMode::Working:
      return "working";
    case BadgeMode::Stopped:
      return "stopped";
    case BadgeMode::Hidden:
      break;
  }
  return "hidden";
}

BadgeActivity::~BadgeActivity() {
  if (badge_) badge_->end_activity();
}

BadgeActivity& BadgeActivity::operator=(BadgeActivity&& other) noexcept {
  if (this != &other) {
    if (badge_) badge_->end_activity();
    badge_ = other.badge_;
    other.badge_ = nullptr;
  }
  return *this;
}

Badge::Badge(core::runtime::Clock& clock) : clock_(clock) {}

BadgeActivity Badge::begin_activity(const shell::AppHandle& app) {
  bool was_running = false;
  {
    std::scoped_lock lock(mu_);
    // Counting and claiming the task happen under one lock: of two begins at once, both count but
    // only the first finds task_running false and starts it.
    ++state_.count;
    was_running = state_.task_running;
    state_.task_running = true;
  }
  if (!was_running) {
    std::function<void(const shell::AppHandle&, Badge&)> start;
    {
      std::scoped_lock lock(hook_mu_);
      start = start_;
    }
    if (start) {
      start(app, *this);
    } else {
      core::runtime::spawn(run_task(app, *this), "agent badge");
    }
  }
  return BadgeActivity(this);
}

void Badge::end_activity() {
  std::scoped_lock lock(mu_);
  if (state_.count > 0) --state_.count;
  // Stamped at every end, even while other activities go on; current_mode reads it only once
  // nothing is active, so the last end decides.
  state_.last_end = clock_.now();
}

void Badge::clear_hold() {
  std::scoped_lock lock(mu_);
  state_.last_end.reset();
}

std::optional<BadgeMode> Badge::current_mode(const shell::AppHandle& app) {
  std::scoped_lock lock(mu_);
  // Takes hook_mu_ while mu_ is held, so the status hook must not call anything that locks mu_,
  // such as state() or begin_activity().
  const std::uint64_t active = state_.count + (ui_running_now() ? 1 : 0);
  BadgeMode mode = BadgeMode::Hidden;
  if (active > 0) {
    mode = BadgeMode::Working;
  } else if (state_.last_end) {
    // Whole seconds, rounded down: 7.9 s gives 7 and still Working, 8 gives Stopped, 44.9 gives 44
    // and still Stopped, 45 gives Hidden.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *state_.last_end);
    if (idle < kWorkingHold) {
      mode = BadgeMode::Working;
    } else if (idle < kStoppedHold) {
      mode = BadgeMode::Stopped;
    }
  }
  if (mode != BadgeMode::Hidden) return mode;
  // A begin waiting on mu_ starts its new task after this, so its Working step is posted behind
  // the Hidden one.
  post_mode(app, BadgeMode::Hidden, *this);
  state_.task_running = false;
  return std::nullopt;
}

void Badge::set_ui_task_status(UiTaskStatus status) {
  std::scoped_lock lock(hook_mu_);
  ui_status_ = std::move(status);
}

bool Badge::ui_running_now() const {
  UiTaskStatus status;
  {
    std::scoped_lock lock(hook_mu_);
    status = ui_status_;
  }
  return status && !status().is_null();
}

bool Badge::ui_task_running() const { return ui_running_now(); }

void Badge::set_task_starter(std::function<void(const shell::AppHandle&, Badge&)> start) {
  std::scoped_lock lock(hook_mu_);
  start_ = std::move(start);
}

BadgeState Badge::state() const {
  std::scoped_lock lock(mu_);
  return state_;
}

Badge& process_badge() {
  static Badge badge;
  return badge;
}

BadgeActivity begin_activity(const shell::AppHandle& app) { return process_badge().begin_activity(app); }

void clear_hold() { process_badge().clear_hold(); }

void install(const shell::AppHandle& app) {
  Account& account = state(app);
  Hooks hooks = account.hooks();
  hooks.clear_badge_hold = [] { clear_hold(); };
  account.set_hooks(std::move(hooks));
}

void post_mode(const shell::AppHandle& app, BadgeMode mode, Badge& badge) {
  if (!app.shell) return;
  // `app` is copied but `badge` is held by reference, so it must live until the main thread has
  // run this.
  app.shell->run_on_main([app, mode, &badge] { apply_mode(app, mode, badge); });
}

namespace {

struct BadgeSize {
  int width = kSmallSide;
  int height = kSmallSide;
};

BadgeSize size_for(bool ui) { return ui ? BadgeSize{kWideWidth, kWideHeight} : BadgeSize{}; }

// Logical position of the badge's top left, 10 logical pixels inside the
// bottom-right corner of `area`.
std::pair<double, double> corner_of(const wv::MonitorArea& area, BadgeSize size) {
  // The area is in physical pixels: 1920 wide at x 0 and scale 1.5 is 1280 logical, and the 44
  // pixel badge goes to x = 1280 - 44 - 10 = 1226. A scale of zero or less counts as 1.
  const double scale = area.scale > 0 ? area.scale : 1.0;
  return {(area.x + area.width) / scale - size.width - kCornerGap,
          (area.y + area.height) / scale - size.height - kCornerGap};
}

}  // namespace

void open_window(const shell::AppHandle& app, BadgeMode mode, const Badge& badge) {
  const bool ui = badge.ui_task_running();
  const BadgeSize size = size_for(ui);
  shell::WindowRequest r;
  r.label = std::string(kBadgeLabel);
  r.url = std::string(kBadgeUrl);
  r.title = i18n::tr_owned(kBadgeTitleKey);
  r.width = size.width;
  r.height = size.height;
  r.role_script = shell::agent_badge_script(json::Value(std::string(mode_name(mode))));
  r.resizable = false;
  const auto primary = app.shell->primary_monitor();
  auto opened = shell::open_window(app, shell::floating_overlay(std::move(r)));
  if (!opened) {
    log::warn(kBadgeTarget, kBadgeOpenFailedLog, {{"e", opened.error()}});
    return;
  }
  auto& w = *opened.value();
  if (!ui) (void)w.set_ignore_cursor_events(true);
  auto place = [&] {
    if (!primary) return;
    const auto [x, y] = corner_of(*primary, size);
    (void)w.set_position(x, y, wv::Units::Logical);
  };
  place();
  (void)w.show();
  // Again once shown: a window manager may place a window anew when it maps it.
  place();
}

void apply_mode(const shell::AppHandle& app, BadgeMode mode, const Badge& badge) {
  if (!app.shell) return;
  auto w = app.shell->window(kBadgeLabel);
  if (mode == BadgeMode::Hidden) {
    if (w) (void)w->close();
    return;
  }
  if (!w) {
    open_window(app, mode, badge);
    return;
  }
  // Asked anew on the main thread, so the shape follows the UI task as it is now, not as it was
  // when the step was posted.
  const bool ui = badge.ui_task_running();
  const BadgeSize size = size_for(ui);
  (void)w->set_size(size.width, size.height, wv::Units::Logical);
  (void)w->set_ignore_cursor_events(!ui);
  if (const auto monitor = w->current_monitor()) {
    const auto [x, y] = corner_of(*monitor, size);
    (void)w->set_position(x, y, wv::Units::Logical);
  }
  if (app.bridge) (void)app.bridge->emit_to(kBadgeLabel, kBadgeEvent, json::Value(std::string(mode_name(mode))));
}

bool BadgeRounds::round() {
  const auto mode = badge_.current_mode(app_);
  if (!mode) return false;
  const bool ui = badge_.ui_task_running();
  // last_mode_ starts as Hidden, which current_mode never returns as a value, so the first round
  // that goes on always posts.
  if (*mode != last_mode_ || ui != last_ui_) {
    last_mode_ = *mode;
    last_ui_ = ui;
    post_mode(app_, *mode, badge_);
  }
  return true;
}

core::runtime::Task<> run_task(shell::AppHandle app, Badge& badge) {
  BadgeRounds rounds(std::move(app), badge);
  while (rounds.round()) co_await badge.clock().sleep_for(kBadgeRound);
}

}  // namespace kestrune::app::account::badge
