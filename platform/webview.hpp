#pragma once
// The web-view shell: windows by label, each holding one web view of the
// application's pages, events to pages and native listeners, closures on the
// main thread, and the tray. The application's logic (serving the assets,
// checking calls, the window rules) is handed in as hooks; the shell only
// does the windowing.
//
// Every hook runs on the main thread. Window operations may be called from
// any thread: off the main thread they are posted to it and, where they
// answer, waited for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::webview {

inline constexpr std::string_view kScheme = "kestrune-app";
// The origin the pages are served under.
inline constexpr std::string_view kOrigin = "kestrune-app://localhost";

struct WindowConfig {
  std::string label;
  // Below the origin: "index.html" or "index.html?session=7".
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  // Files dragged onto the web view come as drag-and-drop events; the web
  // view never navigates to a dropped file.
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // An RGBA visual and a transparent web view: the page paints only what it
  // draws and the desktop shows through elsewhere (blended only while a
  // compositing manager runs).
  bool transparent = false;
  // Never takes the keyboard focus, neither when shown nor when clicked.
  bool focusable = true;
  // Runs at document start in the top frame, before the page's scripts
  // (the role global of the window).
  std::string init_script;
};

enum class Theme : unsigned char { Light, Dark, System };

struct Size {
  int width = 0;
  int height = 0;
};
struct Position {
  int x = 0;
  int y = 0;
};
// A monitor's rectangle in physical pixels and its scale factor (logical
// pixels are physical ones divided by it).
struct MonitorArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

// Physical pixels, or logical ones (physical divided by the window's scale factor).
enum class Units : unsigned char { Physical, Logical };

// How strongly a window asks for the user's eye: informational marks it
// for a look; critical keeps it flashing until the window is focused.
enum class AttentionLevel : unsigned char { Informational, Critical };

// How a drag of files out of a window ended.
struct FileDragEnd {
  // Not failed, and the target took the files as a copy.
  bool dropped = false;
  // "drop", or why the drag did not drop ("cancel", "no target", "timeout", ...).
  std::string outcome;
  // The final action: "copy" or "none".
  std::string effect;
  // Where the pointer ended in this window's client area, in logical pixels
  // from its origin; none when it ended elsewhere.
  std::optional<std::pair<double, double>> point;
};

// A drag of files from a window's web view to other programs. The files
// need not exist yet: each request of a target asks `data`.
struct FileDrag {
  // The paths a target asking now gets, none for no data. Called on the main
  // thread; `pump` runs the main loop for a moment while it waits.
  std::function<std::optional<std::vector<std::filesystem::path>>(const std::function<void()>& pump)> data;
  // The button went up over a target that takes the drop.
  std::function<void()> released;
  // Once, at the end.
  std::function<void(const FileDragEnd&)> ended;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void, std::string> show() = 0;
  virtual Result<void, std::string> hide() = 0;
  virtual Result<void, std::string> set_focus() = 0;
  virtual Result<void, std::string> unminimize() = 0;
  virtual Result<void, std::string> minimize() = 0;
  virtual Result<void, std::string> maximize() = 0;
  virtual Result<void, std::string> unmaximize() = 0;
  virtual Result<void, std::string> set_fullscreen(bool on) = 0;
  virtual Result<void, std::string> set_always_on_top(bool on) = 0;
  virtual Result<void, std::string> set_theme(std::optional<Theme> theme) = 0;
  // The outer position and the inner size; each runs on the main thread.
  virtual Result<void, std::string> set_position(double x, double y, Units units) = 0;
  virtual Result<void, std::string> set_size(double width, double height, Units units) = 0;
  // True: pointer input passes through the window to whatever lies beneath
  // (an empty input shape); false: the window takes it again.
  virtual Result<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
  // True holds the cursor inside the window's client area, false frees it.
  // One confinement for the process: the last one asked for wins. The
  // pointer is never grabbed, so the page keeps its clicks.
  virtual Result<void, std::string> set_cursor_grab(bool grab) = 0;
  // Starts a window move by the pointer (the page's own title bar).
  virtual Result<void, std::string> start_dragging() = 0;
  // Starts a drag of files (text/uri-list, copy) from the web view while the
  // primary button is held; main thread. An error when no drag began.
  virtual Result<void, std::string> start_file_drag(FileDrag drag) = 0;
  // Asks for the user's attention; on X11 both levels are the urgency hint,
  // which the window manager keeps until the window is focused.
  virtual Result<void, std::string> request_attention(AttentionLevel level) = 0;
  // Asks the window to close, as the user's close would: the close-request
  // hook decides.
  virtual Result<void, std::string> close() = 0;
  // Destroys the window without asking.
  virtual Result<void, std::string> destroy() = 0;

  virtual Result<bool, std::string> is_visible() = 0;
  virtual Result<bool, std::string> is_fullscreen() = 0;
  virtual Result<bool, std::string> is_maximized() = 0;
  virtual Result<bool, std::string> is_minimized() = 0;
  virtual Result<bool, std::string> is_focused() = 0;
  virtual Result<bool, std::string> is_always_on_top() = 0;
  virtual Result<bool, std::string> is_decorated() = 0;
  virtual Result<bool, std::string> is_resizable() = 0;
  virtual Result<Theme, std::string> theme() = 0;
  virtual Result<std::string, std::string> title() = 0;
  virtual Result<double, std::string> scale_factor() = 0;
  // Physical pixels.
  virtual Result<Size, std::string> inner_size() = 0;
  virtual Result<Size, std::string> outer_size() = 0;
  virtual Result<Position, std::string> inner_position() = 0;
  virtual Result<Position, std::string> outer_position() = 0;
  // The X11 window id of the toplevel: what the viewer program takes as its parent.
  virtual Result<std::uint64_t, std::string> native_handle() = 0;
  // The monitor that holds the window (its whole area); none when unknown.
  virtual std::optional<MonitorArea> current_monitor() = 0;
  // Resizes the direct children of the toplevel that belong to another
  // client to its whole client area; nothing when that area is empty.
  virtual void fill_child_windows() = 0;

  // Runs a script in the window's page (answers to the page, events).
  virtual void evaluate_script(std::string script) = 0;
};

enum class WindowEventKind : unsigned char { Resized, CloseRequested, Destroyed, Focused, Moved, ScaleChanged };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  bool focused = false;  // Focused: gained (true) or lost
};

// What a close request hook answers.
enum class CloseDecision : unsigned char { Close, Prevent };

enum class LoadEvent : unsigned char { Started, Finished };

struct AssetResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;
  // The Content-Security-Policy header; empty: none.
  std::string csp;
};

struct DragDrop {
  enum class Kind : unsigned char { Enter, Over, Drop, Leave };
  Kind kind = Kind::Enter;
  std::vector<std::string> paths;  // Enter and Drop
  double x = 0;                    // logical pixels
  double y = 0;
};

// A message a page posted to the native side, as text, with the label of the
// window whose web view it came from. (The engine tells neither the frame
// nor the origin of a message.)
struct PageMessage {
  std::string label;
  std::string text;
};

struct Hooks {
  // Answers a request to the application scheme; `path` still carries its
  // query and percent escapes.
  std::function<AssetResponse(std::string_view path)> serve;
  std::function<void(const PageMessage&)> message;
  std::function<void(Window&, const WindowEvent&)> window_event;
  std::function<CloseDecision(Window&)> close_requested;
  std::function<void(const std::string& label, const std::string& url, LoadEvent)> page_load;
  std::function<void(const std::string& label, const DragDrop&)> drag_drop;
  // Whether the page of the window takes dropped files now. A drag the page
  // would not take is refused to its source (no accept in the status, a
  // finish without success) instead of reported as taken. None: no drop is taken.
  std::function<bool(const std::string& label)> takes_drops;
};

struct TrayConfig {
  std::string tooltip;
  // (id, text), in menu order.
  std::vector<std::pair<std::string, std::string>> items;
  // 32x32 RGBA, rows top to bottom; empty: no icon of ours.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 32;
  std::function<void(const std::string& id)> on_item;
  std::function<void()> on_left_click;
};

enum class TrayKind : unsigned char { Indicator, StatusIcon, NoHost };

using ListenerId = std::uint64_t;

class Shell {
 public:
  virtual ~Shell() = default;

  virtual void set_hooks(Hooks hooks) = 0;
  // The first window's icon and every later window's.
  virtual void set_default_icon(std::vector<std::uint8_t> rgba, int size) = 0;

  virtual Result<std::shared_ptr<Window>, std::string> open_window(const WindowConfig& config) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> labels() = 0;
  // The primary monitor's work area; none when the system names no primary
  // monitor. Any thread.
  virtual std::optional<MonitorArea> primary_monitor() = 0;

  // Sends a script to one window's page (nothing when there is no such window).
  virtual void evaluate_in(std::string_view label, std::string script) = 0;

  // Native listeners of an event name: called with the payload as JSON text.
  virtual ListenerId listen(std::string event, std::function<void(const std::string& payload)> listener) = 0;
  virtual void unlisten(ListenerId id) = 0;
  // Calls the native listeners of `event` (in the emitter's thread).
  virtual void notify_listeners(std::string_view event, const std::string& payload) = 0;
  // Asked before each event is sent: an error (its text) when events cannot
  // reach the pages now, so that the sender can undo what it announces.
  virtual Result<void, std::string> can_send_events() { return {}; }

  // Runs `closure` on the main thread (at once when already there).
  virtual void run_on_main(std::function<void()> closure) = 0;
  virtual bool on_main_thread() const = 0;

  virtual Result<TrayKind, std::string> create_tray(TrayConfig config) = 0;

  // The system's open-file dialog, several files at once and nothing preset;
  // called on the main thread, it returns once the user has chosen. The paths
  // in the dialog's order, none when the user cancelled; an error when no
  // dialog can be shown at all.
  virtual Result<std::vector<std::string>, std::string> pick_files() = 0;

  // Ends the event loop with `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop and starts this program again in this process with
  // `args` (the program path first).
  virtual void restart(std::vector<std::string> args) = 0;
  // Runs the event loop until exit; answers the exit code.
  virtual int run() = 0;
};

// Web views built after this paint without hardware acceleration (set before
// the shell starts, from the settings record).
void set_software_painting(bool on);

// Whether a compositing manager runs on the display (it owns the screen's
// _NET_WM_CM_S selection): only then is a transparent window blended over
// what lies beneath. False without a display. Any thread.
bool compositing_manager_running();

// The real shell (GTK + WebKitGTK on X11). Fails without a display.
Result<std::unique_ptr<Shell>, std::string> make_system_shell(bool developer_tools);

}  // namespace kestrune::platform::webview
