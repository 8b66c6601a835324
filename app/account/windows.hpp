#pragma once
// The agent's window tasks: list the desktop's windows, tell which one has
// the focus, bring an application or one window to the front, open a web
// address. Each task blocks (it talks to the window system) and answers a
// JSON object or an error text worded for the agent that reads it. The
// displays are numbered as the agent's screenshots number them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/desktop_windows.hpp"

namespace kestrune::app::account::windows {

inline constexpr std::size_t kMaxWindows = 256;
inline constexpr std::size_t kMaxTitleUnits = 4095;  // UTF-16 units

inline constexpr std::string_view kEnumerateFailedText = "Windows could not enumerate the current desktop's windows.";
inline constexpr std::string_view kWindowClosedText = "The window closed; call list_windows again.";
inline constexpr std::string_view kRefusedText =
    "Windows refused foreground activation. Use the visible taskbar or ask the person at the computer to activate "
    "it.";
inline constexpr std::string_view kNoFocusedText = "No focused window";
inline constexpr std::string_view kLimitText =
    "The window list reached its limit; close some windows or use visible desktop controls before focusing by "
    "title.";
inline constexpr std::string_view kNonemptySuffix = " must be nonempty text";
inline constexpr std::string_view kGiveAppOrTitleText = "Give app and/or title from list_windows.";
inline constexpr std::string_view kNoMatchText = "No window matches. Call list_windows and use its exact app/title.";
inline constexpr std::string_view kManyMatchText =
    "More than one window matches. Give both exact app and title; duplicate titles cannot be focused safely.";
inline constexpr std::string_view kNoAppWindowPrefix = "No open window of the application ";
inline constexpr std::string_view kOpenItFirst = ". Open it first.";
inline constexpr std::string_view kAppsWithWindow = " The applications with a window: ";
inline constexpr std::string_view kOpenFailedPrefix = "open failed: ";
inline constexpr std::string_view kDefaultBrowser = "the default browser";
inline constexpr std::string_view kSingleDisplayName = "Screen";

struct WindowEntry {
  std::string app;
  std::string title;
  std::optional<std::uint32_t> display;
  bool focused = false;
  platform::desktop_windows::WindowHandle handle = 0;
  std::optional<platform::desktop_windows::WindowRect> rect;  // for the display; not written
};

struct DisplayEntry {
  std::string name;
  std::optional<capture::dxgi::ScreenRect> position;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

// What the tasks read and steer: the system's own unless a test says otherwise.
struct Desktop {
  platform::desktop_windows::DesktopWindows* windows = nullptr;  // null: the system's
  platform::capture::DisplaySystem* displays = nullptr;          // null: the system's
  // Opens an address; unset: platform::open_address.
  std::function<Result<void, std::string>(const std::string&)> open;
};

using TaskResult = Result<core::json::Value, std::string>;

// The numbered displays: primary first, otherwise as enumerated; with fewer
// than two outputs one entry without a position.
std::vector<DisplayEntry> display_list(const Desktop& desktop = {});
std::vector<DisplayEntry> display_list_of(const Result<std::vector<capture::dxgi::OutputInfo>,
                                                       platform::capture::Error>& outputs);

// The application name of a process image: the file name without a final
// ".exe" or ".EXE"; none when nothing is left.
std::optional<std::string> app_name(std::string_view image_path);
// At most `units` UTF-16 units of valid UTF-8 text, never splitting a character.
std::string_view cut_utf16(std::string_view text, std::size_t units);

Result<std::vector<WindowEntry>, std::string> list_windows(const Desktop& desktop = {});
Result<void, std::string> activate_window(const WindowEntry& window, const Desktop& desktop = {});
core::json::Value window_json(const WindowEntry& window);
std::string write_window_list(const std::vector<WindowEntry>& list);

TaskResult list_windows_tool(const Desktop& desktop = {});
TaskResult focused_window(const Desktop& desktop = {});
TaskResult activate_app(std::string_view name, const Desktop& desktop = {});
TaskResult focus_window(const core::json::Value& args, const Desktop& desktop = {});
TaskResult open_address(const std::string& address, const std::optional<std::string>& app,
                        const Desktop& desktop = {});

// Runs one task on the runtime's blocking pool.
core::runtime::Task<TaskResult> on_blocking_pool(std::function<TaskResult()> task);

}  // namespace kestrune::app::account::windows
