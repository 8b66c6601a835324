/*
 * Runs the application's windows, listeners and main loop in one of two modes, chosen by whether
 * native_ is set: calls are forwarded to the real shell, or served from records and a closure
 * queue kept here. Both modes fill opened_, which other threads read through copies. A recorded
 * window closes by request_close, the close hook, destroy and, for the last one, exit, each step
 * on the main loop. mu_ covers the windows and listeners, loop_mu_ the loop; hooks, listeners and
 * closures are called with neither held, since they may call back into the shell.
 */
#include "app/served/served_shell.hpp"

#include <cmath>
#include <cstdio>

#include "app/shell/bridge.hpp"
#include "platform/spawn.hpp"

namespace kestrune::app::served {

namespace wv = platform::webview;

namespace {

// "index.html?view=a" gives "view=a"; an address without "?" gives an empty string.
std::string query_of(std::string_view url) {
  auto q = url.find('?');
  return q == std::string_view::npos ? std::string() : std::string(url.substr(q + 1));
}

}  // namespace

// A window without a display: its operations change its record.
class RecordedWindow final : public wv::Window, public std::enable_shared_from_this<RecordedWindow> {
 public:
  // The window keeps a reference to the shell, so the shell must outlive every use of close() and
  // destroy().
  RecordedWindow(ServedShell& shell, const wv::WindowConfig& c)
      : shell_(shell), label_(c.label), title_(c.title), size_{c.width, c.height}, visible_(c.visible),
        decorated_(c.decorations), resizable_(c.resizable), on_top_(c.always_on_top) {}

  // The label and the title are const after construction and are read without the lock.
  const std::string& label() const override { return label_; }

  Result<void, std::string> show() override { return set(visible_, true); }
  Result<void, std::string> hide() override { return set(visible_, false); }
  Result<void, std::string> set_focus() override { return set(focused_, true); }
  Result<void, std::string> unminimize() override { return set(minimized_, false); }
  Result<void, std::string> minimize() override { return set(minimized_, true); }
  Result<void, std::string> maximize() override { return set(maximized_, true); }
  Result<void, std::string> unmaximize() override { return set(maximized_, false); }
  Result<void, std::string> set_fullscreen(bool on) override { return set(fullscreen_, on); }
  Result<void, std::string> set_always_on_top(bool on) override { return set(on_top_, on); }
  Result<void, std::string> set_theme(std::optional<wv::Theme> theme) override {
    std::scoped_lock lock(mu_);
    // No theme given is recorded as Light, so theme() has a definite value to answer.
    theme_ = theme.value_or(wv::Theme::Light);
    return {};
  }
  // Without a display the scale factor is 1: both units agree.
  Result<void, std::string> set_position(double x, double y, wv::Units) override {
    std::scoped_lock lock(mu_);
    // lround takes halves away from zero: 10.5 becomes 11 and -10.5 becomes -11.
    position_ = {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
    return {};
  }
  Result<void, std::string> set_size(double width, double height, wv::Units) override {
    std::scoped_lock lock(mu_);
    size_ = {static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))};
    return {};
  }
  Result<void, std::string> set_ignore_cursor_events(bool ignore) override { return set(ignore_cursor_, ignore); }
  // No display, no cursor to hold: the wish is only recorded.
  Result<void, std::string> set_cursor_grab(bool grab) override { return set(cursor_grab_, grab); }
  Result<void, std::string> start_dragging() override { return {}; }
  Result<void, std::string> start_file_drag(wv::FileDrag) override {
    return Err(std::string("the window has no native handle without a display"));
  }
  Result<void, std::string> request_attention(wv::AttentionLevel) override { return {}; }
  // Success means only that the request was passed on; the hook may still keep the window open.
  // The shared pointer keeps the window alive while the request waits in the queue.
  Result<void, std::string> close() override {
    shell_.request_close(shared_from_this());
    return {};
  }
  // Goes past the close_requested hook, which can hold back a close() but not this.
  Result<void, std::string> destroy() override {
    shell_.destroy(shared_from_this());
    return {};
  }

  Result<bool, std::string> is_visible() override { return get(visible_); }
  Result<bool, std::string> is_fullscreen() override { return get(fullscreen_); }
  Result<bool, std::string> is_maximized() override { return get(maximized_); }
  Result<bool, std::string> is_minimized() override { return get(minimized_); }
  Result<bool, std::string> is_focused() override { return get(focused_); }
  Result<bool, std::string> is_always_on_top() override { return get(on_top_); }
  Result<bool, std::string> is_decorated() override { return get(decorated_); }
  Result<bool, std::string> is_resizable() override { return get(resizable_); }
  Result<wv::Theme, std::string> theme() override {
    std::scoped_lock lock(mu_);
    return theme_;
  }
  Result<std::string, std::string> title() override { return title_; }
  Result<double, std::string> scale_factor() override { return 1.0; }
  Result<wv::Size, std::string> inner_size() override {
    std::scoped_lock lock(mu_);
    return size_;
  }
  // A record has no frame, so the outer size and position equal the inner ones.
  Result<wv::Size, std::string> outer_size() override { return inner_size(); }
  Result<wv::Position, std::string> inner_position() override {
    std::scoped_lock lock(mu_);
    return position_;
  }
  Result<wv::Position, std::string> outer_position() override { return inner_position(); }
  Result<std::uint64_t, std::string> native_handle() override {
    return Err(std::string("the window has no native handle without a display"));
  }
  // No display, no monitor.
  std::optional<wv::MonitorArea> current_monitor() override { return std::nullopt; }
  void fill_child_windows() override {}
  void evaluate_script(std::string) override {}

 private:
  // The field comes by reference so that it is first touched under the lock; the callers name a
  // member without reading it.
  Result<void, std::string> set(bool& field, bool value) {
    std::scoped_lock lock(mu_);
    field = value;
    return {};
  }
  // A reference here too: by value, the flag would be read before the lock is taken.
  Result<bool, std::string> get(const bool& field) {
    std::scoped_lock lock(mu_);
    return field;
  }

  ServedShell& shell_;
  const std::string label_;
  const std::string title_;
  std::mutex mu_;  // guards the flags, the theme, the size and the position
  wv::Size size_;
  wv::Position position_{};
  bool ignore_cursor_ = false;
  bool cursor_grab_ = false;
  bool visible_ = false;
  bool focused_ = false;
  bool fullscreen_ = false;
  bool maximized_ = false;
  bool minimized_ = false;
  bool decorated_ = true;
  bool resizable_ = true;
  bool on_top_ = false;
  wv::Theme theme_ = wv::Theme::Light;
};

// The constructing thread counts as the main one until run() names its own, so on_main_thread()
// has an answer before the loop starts.
ServedShell::ServedShell(std::unique_ptr<wv::Shell> native)
    : native_(std::move(native)), main_thread_(std::this_thread::get_id()) {}

ServedShell::~ServedShell() = default;

// Answers a copy, so a caller on another thread can walk the list without holding mu_.
std::vector<OpenedWindow> ServedShell::windows() const {
  std::scoped_lock lock(mu_);
  return opened_;
}

// nullopt means no open window has this label; an empty string means the window is open but has no
// role script.
std::optional<std::string> ServedShell::role_script(std::string_view label) const {
  std::scoped_lock lock(mu_);
  for (const auto& w : opened_) {
    if (w.label == label) return w.role;
  }
  return std::nullopt;
}

// hooks_ keeps the hooks as given, for the recorded windows; the native shell gets a changed set,
// with its own documents, no messages and a wrapped window event.
void ServedShell::set_hooks(wv::Hooks hooks) {
  hooks_ = hooks;
  if (!native_) return;
  // The web views show the empty document; the pages are the browser's.
  hooks.serve = [](std::string_view) {
    wv::AssetResponse r;
    r.body.assign(kEmptyDocument.begin(), kEmptyDocument.end());
    r.content_type = "text/html";
    return r;
  };
  // Messages of the empty documents are not pages' messages.
  hooks.message = nullptr;
  auto window_event = hooks.window_event;
  hooks.window_event = [this, window_event](wv::Window& w, const wv::WindowEvent& e) {
    // The entry goes before the caller's hook runs, so a hook that lists the windows no longer
    // finds the destroyed one.
    if (e.kind == wv::WindowEventKind::Destroyed) forget(w.label());
    if (window_event) window_event(w, e);
  };
  native_->set_hooks(std::move(hooks));
}

void ServedShell::set_default_icon(std::vector<std::uint8_t> rgba, int size) {
  if (native_) native_->set_default_icon(std::move(rgba), size);
}

Result<std::shared_ptr<wv::Window>, std::string> ServedShell::open_window(const wv::WindowConfig& config) {
  // Built from the caller's config, since the copy handed to the native shell loses its init
  // script below.
  OpenedWindow record{config.label, query_of(config.url), config.title, std::string(shell::role_part(config.init_script))};
  std::shared_ptr<wv::Window> window;
  if (native_) {
    wv::WindowConfig empty = config;
    empty.init_script.clear();
    auto opened = native_->open_window(empty);
    // A failed native open returns before opened_ is touched, so no window is listed that does not
    // exist.
    if (!opened) return opened;
    window = *opened;
  } else {
    // One lock spans the test and the insertion, so two threads cannot both create a window with
    // the same label.
    std::scoped_lock lock(mu_);
    if (recorded_.contains(config.label)) return Err("a window with the label `" + config.label + "` already exists");
    auto w = std::make_shared<RecordedWindow>(*this, config);
    recorded_.emplace(config.label, w);
    window = w;
  }
  // The lock of the else branch has ended by now; mu_ is not recursive, so the two must not
  // overlap. An older entry with this label is replaced, and the new one goes to the end to keep
  // the opening order.
  std::scoped_lock lock(mu_);
  std::erase_if(opened_, [&](const OpenedWindow& o) { return o.label == record.label; });
  opened_.push_back(std::move(record));
  return window;
}

std::shared_ptr<wv::Window> ServedShell::window(std::string_view label) {
  if (native_) return native_->window(label);
  std::scoped_lock lock(mu_);
  // The map's transparent comparison finds a string_view without building a string.
  auto it = recorded_.find(label);
  return it == recorded_.end() ? nullptr : it->second;
}

std::vector<std::string> ServedShell::labels() {
  if (native_) return native_->labels();
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  // Recorded labels come out in the map's sorted order, not in the opening order that windows()
  // keeps.
  for (const auto& [label, w] : recorded_) out.push_back(label);
  return out;
}

std::optional<wv::MonitorArea> ServedShell::primary_monitor() {
  if (native_) return native_->primary_monitor();
  return std::nullopt;
}

// The pages are in the browser; nothing runs in a web view.
void ServedShell::evaluate_in(std::string_view, std::string) {}

// Without a display, ids count up from 1 and an erased id is not handed out again.
wv::ListenerId ServedShell::listen(std::string event, std::function<void(const std::string&)> listener) {
  if (native_) return native_->listen(std::move(event), std::move(listener));
  std::scoped_lock lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::pair{std::move(event), std::move(listener)});
  return id;
}

void ServedShell::unlisten(wv::ListenerId id) {
  if (native_) return native_->unlisten(id);
  std::scoped_lock lock(mu_);
  listeners_.erase(id);
}

void ServedShell::notify_listeners(std::string_view event, const std::string& payload) {
  if (native_) return native_->notify_listeners(event, payload);
  // The matching listeners are copied under the lock and called after it, so a listener may itself
  // call listen or unlisten without a deadlock. One removed in between can still receive this
  // event.
  std::vector<std::function<void(const std::string&)>> calls;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [id, l] : listeners_) {
      if (l.first == event) calls.push_back(l.second);
    }
  }
  for (const auto& c : calls) c(payload);
}

void ServedShell::run_on_main(std::function<void()> closure) {
  if (native_) return native_->run_on_main(std::move(closure));
  // On the main thread the closure runs at once, ahead of those already queued, and is finished
  // when the call returns; from other threads it waits its turn.
  if (on_main_thread()) {
    closure();
    return;
  }
  {
    std::scoped_lock lock(loop_mu_);
    queue_.push_back(std::move(closure));
  }
  // The queue was changed under loop_mu_, the mutex the loop tests its condition with, so this
  // wake-up cannot be lost.
  loop_cv_.notify_one();
}

bool ServedShell::on_main_thread() const {
  if (native_) return native_->on_main_thread();
  return std::this_thread::get_id() == main_thread_.load();
}

Result<wv::TrayKind, std::string> ServedShell::create_tray(wv::TrayConfig config) {
  if (native_) return native_->create_tray(std::move(config));
  // The absence of a tray is a successful answer, not an error.
  return wv::TrayKind::NoHost;
}

Result<std::vector<std::string>, std::string> ServedShell::pick_files() {
  if (native_) return native_->pick_files();
  return kestrune::err(std::string(kNoFileDialogText));
}

void ServedShell::exit(int code) {
  if (native_) return native_->exit(code);
  {
    std::scoped_lock lock(loop_mu_);
    // The first code wins: exit(3) followed by exit(0) ends with 3.
    if (!exit_code_) exit_code_ = code;
  }
  loop_cv_.notify_one();
}

void ServedShell::restart(std::vector<std::string> args) {
  if (native_) return native_->restart(std::move(args));
  {
    std::scoped_lock lock(loop_mu_);
    restart_ = std::move(args);
    // An exit code is what wakes and ends the loop, so a restart sets one too; run() then looks at
    // restart_ before it uses the code.
    if (!exit_code_) exit_code_ = 0;
  }
  loop_cv_.notify_one();
}

int ServedShell::run() {
  if (native_) return native_->run();
  // Whoever runs the loop is the main thread from here on, even if another thread built the shell.
  main_thread_.store(std::this_thread::get_id());
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(loop_mu_);
      loop_cv_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
      // Tested before the queue, so closures still waiting when exit is called are not run.
      if (exit_code_) break;
      // Moved out so that the call below happens without loop_mu_; a closure may call exit, which
      // takes that mutex.
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
  std::optional<std::vector<std::string>> again;
  int code = 0;
  {
    // Locked again because other threads may still be calling exit or restart.
    std::scoped_lock lock(loop_mu_);
    again = restart_;
    code = *exit_code_;
  }
  if (again) {
    // A return from exec_self is treated as a failure: its text is printed and the exit code
    // becomes 1 instead of the stored one.
    std::string why = platform::spawn::exec_self(*again);
    std::fprintf(stderr, "restart failed: %s\n", why.c_str());
    return 1;
  }
  return code;
}

// Takes mu_ itself, so callers must have released it.
void ServedShell::forget(const std::string& label) {
  std::scoped_lock lock(mu_);
  std::erase_if(opened_, [&](const OpenedWindow& o) { return o.label == label; });
}

void ServedShell::request_close(const std::shared_ptr<RecordedWindow>& w) {
  run_on_main([this, w] {
    // Without a hook the window closes. The hook's answer is taken on the main loop, and the
    // destroy below then runs at once, inside this closure.
    auto decision = hooks_.close_requested ? hooks_.close_requested(*w) : wv::CloseDecision::Close;
    if (decision == wv::CloseDecision::Close) destroy(w);
  });
}

void ServedShell::destroy(const std::shared_ptr<RecordedWindow>& w) {
  run_on_main([this, w] {
    bool last = false;
    {
      std::scoped_lock lock(mu_);
      auto it = recorded_.find(w->label());
      // A second destroy of the same window stops here, and so does one through an old pointer
      // whose label now belongs to a newer window; Destroyed is thus reported once per window.
      if (it == recorded_.end() || it->second != w) return;
      recorded_.erase(it);
      // Settled under the same lock as the erase and before the hook runs, so a window opened by
      // the hook does not call off the exit.
      last = recorded_.empty();
    }
    forget(w->label());
    // The closure's shared pointer keeps the window valid for the hook although the map has let it
    // go.
    if (hooks_.window_event) hooks_.window_event(*w, wv::WindowEvent{wv::WindowEventKind::Destroyed, false});
    // As with a display: the last window gone ends the loop.
    if (last) exit(0);
  });
}

}  // namespace kestrune::app::served
