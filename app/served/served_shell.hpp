#pragma once
// The shell of served mode. With a display it wraps the real shell: native
// windows are made as usual (native children such as the viewer program
// need a real parent) but their web views get an empty document, since the
// page of a window is the browser page attached under its label. Without a
// display the windows are records whose operations change only the record,
// and the main loop is a queue of closures on the thread that runs it.
// Either way every window opened natively is listed with its label, query,
// title and role script.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview.hpp"

namespace kestrune::app::served {

struct OpenedWindow {
  std::string label;
  std::string query;  // of its address, without "?"
  std::string title;
  std::string role;   // the script that defines its role global, or empty
};

// What every native web view of served mode shows.
inline constexpr std::string_view kEmptyDocument = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

// pick_files without a display.
inline constexpr std::string_view kNoFileDialogText = "no file dialog without a display";

class RecordedWindow;

class ServedShell final : public platform::webview::Shell {
 public:
  // `native`: the real shell, or null without a display.
  explicit ServedShell(std::unique_ptr<platform::webview::Shell> native);
  ~ServedShell() override;

  bool has_native() const { return native_ != nullptr; }
  // The windows open now, in the order they were opened.
  std::vector<OpenedWindow> windows() const;
  std::optional<std::string> role_script(std::string_view label) const;

  void set_hooks(platform::webview::Hooks hooks) override;
  void set_default_icon(std::vector<std::uint8_t> rgba, int size) override;
  Result<std::shared_ptr<platform::webview::Window>, std::string> open_window(
      const platform::webview::WindowConfig& config) override;
  std::shared_ptr<platform::webview::Window> window(std::string_view label) override;
  std::vector<std::string> labels() override;
  // The native shell's; none without a display.
  std::optional<platform::webview::MonitorArea> primary_monitor() override;
  void evaluate_in(std::string_view label, std::string script) override;
  platform::webview::ListenerId listen(std::string event, std::function<void(const std::string&)> listener) override;
  void unlisten(platform::webview::ListenerId id) override;
  void notify_listeners(std::string_view event, const std::string& payload) override;
  void run_on_main(std::function<void()> closure) override;
  bool on_main_thread() const override;
  Result<platform::webview::TrayKind, std::string> create_tray(platform::webview::TrayConfig config) override;
  // The real dialog with a display; without one there is nothing to show it on.
  Result<std::vector<std::string>, std::string> pick_files() override;
  void exit(int code) override;
  void restart(std::vector<std::string> args) override;
  int run() override;

 private:
  friend class RecordedWindow;
  void forget(const std::string& label);
  // Recorded windows: the close request and the destruction, on the main loop.
  void request_close(const std::shared_ptr<RecordedWindow>& w);
  void destroy(const std::shared_ptr<RecordedWindow>& w);

  std::unique_ptr<platform::webview::Shell> native_;
  platform::webview::Hooks hooks_;  // set before the loop runs

  mutable std::mutex mu_;  // guards opened_, recorded_, listeners_, next_listener_
  std::vector<OpenedWindow> opened_;
  std::map<std::string, std::shared_ptr<RecordedWindow>, std::less<>> recorded_;
  std::map<platform::webview::ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  platform::webview::ListenerId next_listener_ = 1;

  // The loop without a display.
  std::mutex loop_mu_;  // guards queue_, exit_code_, restart_
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::optional<std::vector<std::string>> restart_;
  std::atomic<std::thread::id> main_thread_;
};

}  // namespace kestrune::app::served
