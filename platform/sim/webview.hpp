#pragma once
// The web-view shell in memory: windows are records of their state, scripts
// sent to a page are kept per window, closures wait in a queue until the
// test (or run()) drains them. Close requests go through the hook as in the
// real shell; a window can be failed on purpose to test error paths.

#include <deque>
#include <map>
#include <mutex>

#include "platform/webview.hpp"

namespace kestrune::platform::sim {

class SimWindow;

class SimShell final : public webview::Shell {
 public:
  SimShell();
  ~SimShell() override;

  void set_hooks(webview::Hooks hooks) override;
  void set_default_icon(std::vector<std::uint8_t> rgba, int size) override;
  Result<std::shared_ptr<webview::Window>, std::string> open_window(const webview::WindowConfig& config) override;
  std::shared_ptr<webview::Window> window(std::string_view label) override;
  std::vector<std::string> labels() override;
  std::optional<webview::MonitorArea> primary_monitor() override;
  void evaluate_in(std::string_view label, std::string script) override;
  webview::ListenerId listen(std::string event, std::function<void(const std::string&)> listener) override;
  void unlisten(webview::ListenerId id) override;
  void notify_listeners(std::string_view event, const std::string& payload) override;
  Result<void, std::string> can_send_events() override;
  void run_on_main(std::function<void()> closure) override;
  bool on_main_thread() const override;
  Result<webview::TrayKind, std::string> create_tray(webview::TrayConfig config) override;
  Result<std::vector<std::string>, std::string> pick_files() override;
  void exit(int code) override;
  void restart(std::vector<std::string> args) override;
  std::optional<std::vector<std::string>> restarted() const;
  int run() override;

  // --- for tests ---
  std::shared_ptr<SimWindow> sim_window(std::string_view label);
  std::vector<webview::WindowConfig> opened() const;
  // Runs the queued closures (and those they queue); answers how many ran.
  int drain();
  std::size_t queued() const;
  std::optional<int> exit_code() const;
  const webview::Hooks& hooks() const { return hooks_; }
  // What create_tray answers next.
  void set_tray_answer(Result<webview::TrayKind, std::string> answer);
  std::optional<webview::TrayConfig> tray() const;
  // The user's next answer to the file dialog, in turn; with none left the
  // dialog is cancelled.
  void script_pick(Result<std::vector<std::string>, std::string> answer);
  // How many dialogs were shown, and how many of those off the main thread.
  int picks_shown() const;
  int picks_off_main() const;
  // The page of `label` posts `text` (as the bridge would see it).
  void post_message(std::string_view label, std::string text);
  // The user closes a window: the close hook decides, then it is destroyed.
  void user_close(std::string_view label);
  void send_event(std::string_view label, const webview::WindowEvent& event);
  void set_open_failure(std::optional<std::string> error);
  // Every window's show fails with `error` (nothing: shows succeed again).
  void set_show_failure(std::optional<std::string> error);
  // Every event sent fails with `error` (nothing: events go out again).
  void set_event_failure(std::optional<std::string> error);
  std::vector<std::uint8_t> default_icon() const;

  // What primary_monitor answers (none at first), and how often it was asked.
  void set_primary_monitor(std::optional<webview::MonitorArea> area);
  int primary_monitor_asks() const;

  void forget(std::string_view label);

 private:
  friend class SimWindow;
  mutable std::mutex mu_;  // guards everything below
  webview::Hooks hooks_;
  std::map<std::string, std::shared_ptr<SimWindow>, std::less<>> windows_;
  std::vector<webview::WindowConfig> opened_;
  std::deque<std::function<void()>> queue_;
  std::map<webview::ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  webview::ListenerId next_listener_ = 1;
  std::optional<int> exit_code_;
  std::optional<std::vector<std::string>> restart_;
  Result<webview::TrayKind, std::string> tray_answer_{webview::TrayKind::NoHost};
  std::optional<webview::TrayConfig> tray_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> show_failure_;
  std::optional<std::string> event_failure_;
  std::optional<webview::MonitorArea> primary_;
  int primary_asks_ = 0;
  std::vector<std::uint8_t> icon_;
  std::deque<Result<std::vector<std::string>, std::string>> picks_;
  int picks_shown_ = 0;
  int picks_off_main_ = 0;
};

class SimWindow final : public webview::Window {
 public:
  SimWindow(SimShell& shell, webview::WindowConfig config);

  const std::string& label() const override { return config_.label; }
  Result<void, std::string> show() override;
  Result<void, std::string> hide() override;
  Result<void, std::string> set_focus() override;
  Result<void, std::string> unminimize() override;
  Result<void, std::string> minimize() override;
  Result<void, std::string> maximize() override;
  Result<void, std::string> unmaximize() override;
  Result<void, std::string> set_fullscreen(bool on) override;
  Result<void, std::string> set_always_on_top(bool on) override;
  Result<void, std::string> set_theme(std::optional<webview::Theme> theme) override;
  Result<void, std::string> set_position(double x, double y, webview::Units units) override;
  Result<void, std::string> set_size(double width, double height, webview::Units units) override;
  Result<void, std::string> set_ignore_cursor_events(bool ignore) override;
  Result<void, std::string> set_cursor_grab(bool grab) override;
  Result<void, std::string> start_dragging() override;
  Result<void, std::string> start_file_drag(webview::FileDrag drag) override;
  Result<void, std::string> request_attention(webview::AttentionLevel level) override;
  Result<void, std::string> close() override;
  Result<void, std::string> destroy() override;
  Result<bool, std::string> is_visible() override;
  Result<bool, std::string> is_fullscreen() override;
  Result<bool, std::string> is_maximized() override;
  Result<bool, std::string> is_minimized() override;
  Result<bool, std::string> is_focused() override;
  Result<bool, std::string> is_always_on_top() override;
  Result<bool, std::string> is_decorated() override;
  Result<bool, std::string> is_resizable() override;
  Result<webview::Theme, std::string> theme() override;
  Result<std::string, std::string> title() override;
  Result<double, std::string> scale_factor() override;
  Result<webview::Size, std::string> inner_size() override;
  Result<webview::Size, std::string> outer_size() override;
  Result<webview::Position, std::string> inner_position() override;
  Result<webview::Position, std::string> outer_position() override;
  Result<std::uint64_t, std::string> native_handle() override;
  std::optional<webview::MonitorArea> current_monitor() override;
  void fill_child_windows() override;
  void evaluate_script(std::string script) override;

  // --- for tests ---
  struct State {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    bool always_on_top = false;
    bool attention = false;  // asked for attention and not focused since
    std::vector<webview::AttentionLevel> attention_levels;  // every request, in order
    bool destroyed = false;
    std::optional<webview::Theme> theme;
    webview::Size inner{};
    webview::Position position{};  // physical
    bool ignore_cursor = false;
    bool cursor_grab = false;
    double scale = 1.0;
    int fill_calls = 0;
    int drags = 0;
    std::vector<std::string> calls;  // "show", "set_focus", ... in order
    std::vector<std::string> scripts;
  };
  State state() const;
  const webview::WindowConfig& config() const { return config_; }
  // Makes every operation fail with `error` (nothing: succeed again).
  void fail_with(std::optional<std::string> error);
  void set_inner(webview::Size size);
  void set_scale(double scale);
  void set_focused(bool focused);
  // The file drag started last, taken out (tests play its target and its end).
  std::optional<webview::FileDrag> take_file_drag();

  // What current_monitor answers (none at first); each answer is a call "current_monitor".
  void set_current_monitor(std::optional<webview::MonitorArea> area);

 private:
  Result<void, std::string> op(const char* name, const std::function<void(State&)>& change);
  template <class T>
  Result<T, std::string> query(const std::function<T(const State&)>& read);

  SimShell& shell_;
  webview::WindowConfig config_;
  mutable std::mutex mu_;  // guards state_ and fail_
  State state_;
  std::optional<std::string> fail_;
  std::optional<webview::MonitorArea> monitor_;
  std::uint64_t handle_;
  std::optional<webview::FileDrag> file_drag_;
};

}  // namespace kestrune::platform::sim
