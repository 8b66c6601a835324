/*
 * Stands in for a desktop web-view shell by keeping windows, listeners, dialogs and the tray as
 * plain records. The shell maps labels to windows and holds the hooks; window operations change a
 * state record that tests read back as a copy. Closures from other threads wait in a queue that
 * drain() empties, and run() repeats drain() until an exit code is set, by exit(), by restart() or
 * by the last window going away. The shell and each window have their own mutex, and the two are
 * not held together. Hooks, listeners and closures are called with no lock held, so they may call
 * back into the shell or the window.
 */
#include "platform/sim/webview.hpp"

#include <cmath>

#include <atomic>
#include <thread>
#include <utility>

namespace kestrune::platform::sim {

using webview::Theme;

namespace {
// One id for the whole process, not one per shell: the shell constructed last decides which thread
// counts as the main one. Until a shell exists the id is the default one, which matches no running
// thread.
std::thread::id& main_thread_id() {
  static std::thread::id id;
  return id;
}
// Atomic and shared by all shells, so windows made on different threads still get different
// handles.
std::uint64_t next_handle() {
  static std::atomic<std::uint64_t> n{0x1200001};
  return n.fetch_add(1);
}
}  // namespace

// The constructing thread becomes the main thread, so construct the shell on the thread that will
// call run() or drain().
SimShell::SimShell() { main_thread_id() = std::this_thread::get_id(); }
SimShell::~SimShell() = default;

void SimShell::set_hooks(webview::Hooks hooks) {
  std::scoped_lock lock(mu_);
  hooks_ = std::move(hooks);
}

void SimShell::set_default_icon(std::vector<std::uint8_t> rgba, int) {
  std::scoped_lock lock(mu_);
  icon_ = std::move(rgba);
}

std::vector<std::uint8_t> SimShell::default_icon() const {
  std::scoped_lock lock(mu_);
  return icon_;
}

// A scripted failure is answered before the label check, and either error leaves both windows_ and
// opened_ unchanged. On success the page-load hook sees Started and then Finished before the
// caller gets its window.
Result<std::shared_ptr<webview::Window>, std::string> SimShell::open_window(const webview::WindowConfig& config) {
  std::function<void(const std::string&, const std::string&, webview::LoadEvent)> load;
  {
    std::scoped_lock lock(mu_);
    if (open_failure_) return Err(*open_failure_);
    if (windows_.contains(config.label)) return Err("a window with the label `" + config.label + "` already exists");
    auto w = std::make_shared<SimWindow>(*this, config);
    windows_.emplace(config.label, w);
    opened_.push_back(config);
    // The hook is copied here and called after the lock is released, because it may look up the
    // new window, which takes mu_ again.
    load = hooks_.page_load;
  }
  std::string url = std::string(webview::kOrigin) + "/" + config.url;
  if (load) {
    load(config.label, url, webview::LoadEvent::Started);
    load(config.label, url, webview::LoadEvent::Finished);
  }
  return std::shared_ptr<webview::Window>(sim_window(config.label));
}

std::shared_ptr<webview::Window> SimShell::window(std::string_view label) { return sim_window(label); }

// Handing out a shared pointer keeps the window usable for the caller even after forget() has
// dropped it from the map.
std::shared_ptr<SimWindow> SimShell::sim_window(std::string_view label) {
  std::scoped_lock lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> SimShell::labels() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Each call is counted, including those answered with none.
std::optional<webview::MonitorArea> SimShell::primary_monitor() {
  std::scoped_lock lock(mu_);
  ++primary_asks_;
  return primary_;
}

void SimShell::set_primary_monitor(std::optional<webview::MonitorArea> area) {
  std::scoped_lock lock(mu_);
  primary_ = area;
}

int SimShell::primary_monitor_asks() const {
  std::scoped_lock lock(mu_);
  return primary_asks_;
}

// Windows closed since then stay in this list; refused openings never enter it.
std::vector<webview::WindowConfig> SimShell::opened() const {
  std::scoped_lock lock(mu_);
  return opened_;
}

void SimShell::evaluate_in(std::string_view label, std::string script) {
  if (auto w = sim_window(label)) w->evaluate_script(std::move(script));
}

webview::ListenerId SimShell::listen(std::string event, std::function<void(const std::string&)> listener) {
  std::scoped_lock lock(mu_);
  auto id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void SimShell::unlisten(webview::ListenerId id) {
  std::scoped_lock lock(mu_);
  listeners_.erase(id);
}

// Matching listeners are copied under the lock and called after it, in the order they registered,
// since ids rise and the map is sorted by id. A listener may therefore call listen() or
// unlisten(), but the change only affects the next notification: one removed during this round is
// still called.
void SimShell::notify_listeners(std::string_view event, const std::string& payload) {
  std::vector<std::function<void(const std::string&)>> hit;
  {
    std::scoped_lock lock(mu_);
    for (const auto& [id, l] : listeners_) {
      if (l.first == event) hit.push_back(l.second);
    }
  }
  for (auto& f : hit) f(payload);
}

Result<void, std::string> SimShell::can_send_events() {
  std::scoped_lock lock(mu_);
  if (event_failure_) return Err(*event_failure_);
  return {};
}

void SimShell::run_on_main(std::function<void()> closure) {
  // On the main thread the closure runs at once, ahead of anything still queued. From other
  // threads it waits for the next drain().
  if (on_main_thread()) {
    closure();
    return;
  }
  std::scoped_lock lock(mu_);
  queue_.push_back(std::move(closure));
}

bool SimShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_id(); }

// Closures run on the calling thread, one at a time and oldest first. The lock covers only the
// removal from the queue, so a closure may cause more to be queued; those run in the same call and
// are counted. Two queued closures, one of which leads to a third being queued before the queue is
// found empty, give 3.
int SimShell::drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> f;
    {
      std::scoped_lock lock(mu_);
      if (queue_.empty()) return ran;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
    ++ran;
  }
}

std::size_t SimShell::queued() const {
  std::scoped_lock lock(mu_);
  return queue_.size();
}

Result<webview::TrayKind, std::string> SimShell::create_tray(webview::TrayConfig config) {
  std::scoped_lock lock(mu_);
  // The configuration is kept only when the scripted answer is a success other than NoHost. After
  // an error or NoHost, tray() still shows what it held before.
  if (tray_answer_ && *tray_answer_ != webview::TrayKind::NoHost) tray_ = std::move(config);
  return tray_answer_;
}

void SimShell::set_tray_answer(Result<webview::TrayKind, std::string> answer) {
  std::scoped_lock lock(mu_);
  tray_answer_ = std::move(answer);
}

std::optional<webview::TrayConfig> SimShell::tray() const {
  std::scoped_lock lock(mu_);
  return tray_;
}

Result<std::vector<std::string>, std::string> SimShell::pick_files() {
  // The thread check needs no lock, as it reads nothing guarded by mu_.
  const bool on_main = on_main_thread();
  std::scoped_lock lock(mu_);
  ++picks_shown_;
  if (!on_main) ++picks_off_main_;
  // An empty list returned as a success stands for a cancelled dialog, as distinct from a scripted
  // error. The dialog has been counted as shown by then.
  if (picks_.empty()) return std::vector<std::string>{};
  auto answer = std::move(picks_.front());
  picks_.pop_front();
  return answer;
}

void SimShell::script_pick(Result<std::vector<std::string>, std::string> answer) {
  std::scoped_lock lock(mu_);
  picks_.push_back(std::move(answer));
}

int SimShell::picks_shown() const {
  std::scoped_lock lock(mu_);
  return picks_shown_;
}

int SimShell::picks_off_main() const {
  std::scoped_lock lock(mu_);
  return picks_off_main_;
}

void SimShell::exit(int code) {
  std::scoped_lock lock(mu_);
  // The first code wins: exit(3) followed by exit(0) leaves 3.
  if (!exit_code_) exit_code_ = code;
}

// The arguments of the latest call are kept, but the code becomes 0 only when none is set. After
// exit(3), a restart records its arguments and run() still returns 3.
void SimShell::restart(std::vector<std::string> args) {
  std::scoped_lock lock(mu_);
  restart_ = std::move(args);
  if (!exit_code_) exit_code_ = 0;
}

std::optional<std::vector<std::string>> SimShell::restarted() const {
  std::scoped_lock lock(mu_);
  return restart_;
}

std::optional<int> SimShell::exit_code() const {
  std::scoped_lock lock(mu_);
  return exit_code_;
}

// The exit code is looked at only after the queue is empty, so closures queued behind the one that
// calls exit() still run. Between rounds the loop yields instead of sleeping, which keeps it
// polling for work from other threads.
int SimShell::run() {
  for (;;) {
    drain();
    if (auto c = exit_code()) return *c;
    std::this_thread::yield();
  }
}

// The label is passed on as given, without checking that such a window is open.
void SimShell::post_message(std::string_view label, std::string text) {
  std::function<void(const webview::PageMessage&)> hook;
  {
    std::scoped_lock lock(mu_);
    hook = hooks_.message;
  }
  if (hook) hook(webview::PageMessage{std::string(label), std::move(text)});
}

void SimShell::user_close(std::string_view label) {
  // The local shared pointer keeps the window alive through close(), which can remove the shell's
  // own reference to it.
  auto w = sim_window(label);
  if (!w) return;
  (void)w->close();
}

// Only the hook is told. The window's recorded state stays as it was, so a test that needs both
// sets the state separately, for instance with set_focused().
void SimShell::send_event(std::string_view label, const webview::WindowEvent& event) {
  auto w = sim_window(label);
  std::function<void(webview::Window&, const webview::WindowEvent&)> hook;
  {
    std::scoped_lock lock(mu_);
    hook = hooks_.window_event;
  }
  if (w && hook) hook(*w, event);
}

void SimShell::set_open_failure(std::optional<std::string> error) {
  std::scoped_lock lock(mu_);
  open_failure_ = std::move(error);
}

void SimShell::set_show_failure(std::optional<std::string> error) {
  std::scoped_lock lock(mu_);
  show_failure_ = std::move(error);
}

void SimShell::set_event_failure(std::optional<std::string> error) {
  std::scoped_lock lock(mu_);
  event_failure_ = std::move(error);
}

// Called by destroy() as its last step. An unknown label is ignored and cannot end the loop. When
// the last window goes, code 0 is set only if no code exists, so an earlier exit(3) keeps its 3.
void SimShell::forget(std::string_view label) {
  std::scoped_lock lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  windows_.erase(it);
  // As in the real shell: the last window gone ends the loop.
  if (windows_.empty() && !exit_code_) exit_code_ = 0;
}

// The state starts from the configuration, so a window configured as visible is visible without a
// "show" in its calls. It starts unfocused in any case.
SimWindow::SimWindow(SimShell& shell, webview::WindowConfig config)
    : shell_(shell), config_(std::move(config)), handle_(next_handle()) {
  state_.visible = config_.visible;
  state_.inner = {config_.width, config_.height};
  state_.always_on_top = config_.always_on_top;
}

// Common path of the operations that change state. The name is recorded before the checks, so a
// failed attempt also appears in calls. The scripted failure is answered ahead of the destroyed
// error. The change runs with mu_ held and must not call the window's own methods, which would
// lock it again.
Result<void, std::string> SimWindow::op(const char* name, const std::function<void(State&)>& change) {
  std::scoped_lock lock(mu_);
  state_.calls.emplace_back(name);
  if (fail_) return Err(*fail_);
  if (state_.destroyed) return Err("the window is destroyed");
  change(state_);
  return {};
}

// Counterpart of op() for reads: the same two checks in the same order, but nothing is added to
// calls. Callers name T explicitly because it cannot be deduced from a lambda through
// std::function.
template <class T>
Result<T, std::string> SimWindow::query(const std::function<T(const State&)>& read) {
  std::scoped_lock lock(mu_);
  if (fail_) return Err(*fail_);
  if (state_.destroyed) return Err("the window is destroyed");
  return read(state_);
}

Result<void, std::string> SimWindow::show() {
  std::optional<std::string> refused;
  {
    // The shell's lock is released before the window's own is taken, so the two are never nested.
    std::scoped_lock lock(shell_.mu_);
    refused = shell_.show_failure_;
  }
  if (refused) {
    std::scoped_lock lock(mu_);
    // A show refused by the shell is recorded here because op() is skipped; the window then keeps
    // its earlier visibility.
    state_.calls.emplace_back("show");
    return Err(*refused);
  }
  return op("show", [](State& s) { s.visible = true; });
}
Result<void, std::string> SimWindow::hide() {
  return op("hide", [](State& s) { s.visible = false; });
}
Result<void, std::string> SimWindow::set_focus() {
  return op("set_focus", [](State& s) {
    s.focused = true;
    // Gaining focus answers a pending request for attention.
    s.attention = false;
  });
}
Result<void, std::string> SimWindow::unminimize() {
  return op("unminimize", [](State& s) { s.minimized = false; });
}
Result<void, std::string> SimWindow::minimize() {
  return op("minimize", [](State& s) { s.minimized = true; });
}
Result<void, std::string> SimWindow::maximize() {
  return op("maximize", [](State& s) { s.maximized = true; });
}
Result<void, std::string> SimWindow::unmaximize() {
  return op("unmaximize", [](State& s) { s.maximized = false; });
}
Result<void, std::string> SimWindow::set_fullscreen(bool on) {
  return op("set_fullscreen", [on](State& s) { s.fullscreen = on; });
}
Result<void, std::string> SimWindow::set_always_on_top(bool on) {
  return op("set_always_on_top", [on](State& s) { s.always_on_top = on; });
}
Result<void, std::string> SimWindow::request_attention(webview::AttentionLevel level) {
  return op("request_attention", [level](State& s) {
    // A window that already has focus does not stay flagged, yet the level is recorded either way.
    s.attention = !s.focused;
    s.attention_levels.push_back(level);
  });
}
// No theme means no preference; theme() then answers Light.
Result<void, std::string> SimWindow::set_theme(std::optional<Theme> theme) {
  return op("set_theme", [theme](State& s) { s.theme = theme; });
}
// The sim's scale factor is 1: logical and physical units agree.
Result<void, std::string> SimWindow::set_position(double x, double y, webview::Units) {
  return op("set_position", [x, y](State& s) {
    // lround rounds halves away from zero: 10.5 becomes 11 and -10.5 becomes -11.
    s.position = {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
  });
}
Result<void, std::string> SimWindow::set_size(double width, double height, webview::Units) {
  return op("set_size", [width, height](State& s) {
    s.inner = {static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height))};
  });
}
Result<void, std::string> SimWindow::set_ignore_cursor_events(bool ignore) {
  return op("set_ignore_cursor_events", [ignore](State& s) { s.ignore_cursor = ignore; });
}
Result<void, std::string> SimWindow::set_cursor_grab(bool grab) {
  // The value is part of the recorded name, so calls shows whether the cursor was grabbed or
  // released.
  return op(grab ? "set_cursor_grab true" : "set_cursor_grab false", [grab](State& s) { s.cursor_grab = grab; });
}
Result<void, std::string> SimWindow::start_dragging() {
  return op("start_dragging", [](State& s) { ++s.drags; });
}

Result<void, std::string> SimWindow::start_file_drag(webview::FileDrag drag) {
  // The empty change uses op() just for its record and its checks. The drag is stored afterwards
  // under a second lock, as op() has released mu_ by then; a drag that nobody took is replaced.
  auto r = op("start_file_drag", [](State&) {});
  if (!r) return r;
  std::scoped_lock lock(mu_);
  file_drag_ = std::move(drag);
  return {};
}

std::optional<webview::FileDrag> SimWindow::take_file_drag() {
  std::scoped_lock lock(mu_);
  // Taking the drag empties the slot, so a second call answers none until another drag starts.
  return std::exchange(file_drag_, std::nullopt);
}

// Asks the close hook first and destroys the window unless the hook prevents it. The checks are
// written out instead of using op() so that the hook runs without mu_ and can query this window. A
// prevented close is still a success and leaves just "close" in calls; one that goes through
// leaves "close" and then "destroy".
Result<void, std::string> SimWindow::close() {
  {
    std::scoped_lock lock(mu_);
    state_.calls.emplace_back("close");
    if (fail_) return Err(*fail_);
    if (state_.destroyed) return Err("the window is destroyed");
  }
  std::function<webview::CloseDecision(webview::Window&)> hook;
  {
    std::scoped_lock lock(shell_.mu_);
    hook = shell_.hooks_.close_requested;
  }
  if (hook && hook(*this) == webview::CloseDecision::Prevent) return {};
  return destroy();
}

// The window is marked destroyed before the hook runs, so a second destroy() gets an error and the
// Destroyed event is sent once. During the hook the shell still lists the window, but its queries
// already fail.
Result<void, std::string> SimWindow::destroy() {
  {
    std::scoped_lock lock(mu_);
    state_.calls.emplace_back("destroy");
    if (state_.destroyed) return Err("the window is destroyed");
    state_.destroyed = true;
    state_.visible = false;
  }
  std::function<void(webview::Window&, const webview::WindowEvent&)> hook;
  {
    std::scoped_lock lock(shell_.mu_);
    hook = shell_.hooks_.window_event;
  }
  if (hook) hook(*this, webview::WindowEvent{webview::WindowEventKind::Destroyed});
  // Forgetting comes after the hook, so a code the hook passes to exit() is set before the last
  // window's default of 0 and wins over it.
  shell_.forget(config_.label);
  return {};
}

Result<bool, std::string> SimWindow::is_visible() {
  return query<bool>([](const State& s) { return s.visible; });
}
Result<bool, std::string> SimWindow::is_fullscreen() {
  return query<bool>([](const State& s) { return s.fullscreen; });
}
Result<bool, std::string> SimWindow::is_maximized() {
  return query<bool>([](const State& s) { return s.maximized; });
}
Result<bool, std::string> SimWindow::is_minimized() {
  return query<bool>([](const State& s) { return s.minimized; });
}
Result<bool, std::string> SimWindow::is_focused() {
  return query<bool>([](const State& s) { return s.focused; });
}
Result<bool, std::string> SimWindow::is_always_on_top() {
  return query<bool>([](const State& s) { return s.always_on_top; });
}
Result<bool, std::string> SimWindow::is_decorated() {
  // Decorations, resizability and title come from the configuration, which no operation here
  // changes.
  return query<bool>([this](const State&) { return config_.decorations; });
}
Result<bool, std::string> SimWindow::is_resizable() {
  return query<bool>([this](const State&) { return config_.resizable; });
}
Result<Theme, std::string> SimWindow::theme() {
  return query<Theme>([](const State& s) { return s.theme.value_or(Theme::Light); });
}
Result<std::string, std::string> SimWindow::title() {
  return query<std::string>([this](const State&) { return config_.title; });
}
Result<double, std::string> SimWindow::scale_factor() {
  return query<double>([](const State& s) { return s.scale; });
}
Result<webview::Size, std::string> SimWindow::inner_size() {
  return query<webview::Size>([](const State& s) { return s.inner; });
}
// The simulated window has no frame, so outer and inner size are the same, as are the two
// positions.
Result<webview::Size, std::string> SimWindow::outer_size() {
  return query<webview::Size>([](const State& s) { return s.inner; });
}
Result<webview::Position, std::string> SimWindow::inner_position() {
  return query<webview::Position>([](const State& s) { return s.position; });
}
Result<webview::Position, std::string> SimWindow::outer_position() {
  return query<webview::Position>([](const State& s) { return s.position; });
}
Result<std::uint64_t, std::string> SimWindow::native_handle() {
  return query<std::uint64_t>([this](const State&) { return handle_; });
}

// The return type has no room for an error, so a failed or destroyed window answers none, like one
// with no monitor set. The call is recorded in each case.
std::optional<webview::MonitorArea> SimWindow::current_monitor() {
  std::scoped_lock lock(mu_);
  state_.calls.emplace_back("current_monitor");
  if (fail_ || state_.destroyed) return std::nullopt;
  return monitor_;
}

void SimWindow::fill_child_windows() {
  std::scoped_lock lock(mu_);
  // A window without area has nothing to fill, so the call is not counted: 800 by 0 leaves
  // fill_calls unchanged.
  if (state_.inner.width <= 0 || state_.inner.height <= 0) return;
  ++state_.fill_calls;
}

// Scripts are only stored, never run, and are kept apart from calls. Neither a scripted failure
// nor destruction stops them being recorded.
void SimWindow::evaluate_script(std::string script) {
  std::scoped_lock lock(mu_);
  state_.scripts.push_back(std::move(script));
}

// Returns a copy, so a test can examine it while other threads go on changing the window; later
// changes need a new call.
SimWindow::State SimWindow::state() const {
  std::scoped_lock lock(mu_);
  return state_;
}

void SimWindow::fail_with(std::optional<std::string> error) {
  std::scoped_lock lock(mu_);
  fail_ = std::move(error);
}

void SimWindow::set_scale(double scale) {
  std::scoped_lock lock(mu_);
  state_.scale = scale;
}

void SimWindow::set_current_monitor(std::optional<webview::MonitorArea> area) {
  std::scoped_lock lock(mu_);
  monitor_ = area;
}

void SimWindow::set_focused(bool focused) {
  std::scoped_lock lock(mu_);
  state_.focused = focused;
}

// Sets the size directly, as if it changed from outside: no entry in calls, no failure check and
// no event to the hook.
void SimWindow::set_inner(webview::Size size) {
  std::scoped_lock lock(mu_);
  state_.inner = size;
}

}  // namespace kestrune::platform::sim
