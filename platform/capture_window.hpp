#pragma once
// Window capture as the capture library expects it: the top-level windows
// with what the offer list filters on, and a capture of one window whose
// frame pool is polled: every new image of the window comes out as a frame
// with the window's content size at that moment.
//
// X11 serves it for real: the windows are the root's
// _NET_CLIENT_LIST_STACKING (else its children), the image is the window's
// named pixmap under automatic XComposite redirection read with MIT-SHM, and
// XDamage says when a new image exists. The simulation
// (platform/sim/capture_window.hpp) scripts windows and frames.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/capture.hpp"

namespace kestrune::platform::capture {

// An X11 window id.
using WindowHandle = std::uint64_t;

// A top-level window as the system describes it, top of the stacking order first.
struct WindowFacts {
  WindowHandle window = 0;
  bool viewable = false;
  bool override_redirect = false;
  bool has_owner = false;    // WM_TRANSIENT_FOR names a window
  bool tool_window = false;  // a window type other than normal or dialog, or kept off the task bar
  std::optional<Rect> rect;  // nothing when the geometry cannot be read
  std::optional<std::string> title;  // the bytes as the window holds them (meant as UTF-8); nothing when none
};

struct WindowFrame {
  std::uint32_t width = 0;  // the window's content size when the image was taken
  std::uint32_t height = 0;
  std::optional<Error> surface_error;  // the image could not be read
  // width × height × 4 bytes of BGRA rows without padding, valid until the
  // next frame is taken.
  std::span<const std::uint8_t> pixels;
};

class WindowCaptureSession {
 public:
  virtual ~WindowCaptureSession() = default;
  // The window's size when the capture started.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // The window still exists.
  virtual bool window_exists() = 0;
  // The next frame that arrived, oldest first; nothing when none waits.
  virtual std::optional<WindowFrame> try_get_next_frame() = 0;
  // The pointer relative to the window's top left, and its shape.
  virtual Result<CursorInfo, Error> cursor_info() = 0;
  virtual Result<PointerShape, Error> pointer_shape() = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual bool is_window(WindowHandle window) = 0;
  virtual Result<std::unique_ptr<WindowCaptureSession>, Error> start_capture(WindowHandle window) = 0;
  // The top-level windows, top of the stacking order first; a failure ends
  // the walk with what was read so far.
  virtual std::vector<WindowFacts> top_level_windows() = 0;
};

// The X server named by DISPLAY.
WindowSystem& os_window_system();
std::unique_ptr<WindowSystem> x11_window_system(std::string display_name);

}  // namespace kestrune::platform::capture

namespace kestrune::platform::capture {

// What the capture supervisor asks of the system for its thread while a run
// lasts: a time-critical priority, the display kept awake, and the
// multimedia scheduler's task, which Linux has no counterpart of (only the
// simulation records it).
class CaptureThreadSystem {
 public:
  virtual ~CaptureThreadSystem() = default;
  // The calling thread's priority; nothing when it cannot be read.
  virtual std::optional<int> thread_priority() = 0;
  virtual bool set_thread_priority(int priority) = 0;
  // Keeps the display from blanking; the previous state, 0 when the call failed.
  virtual std::uint32_t keep_display_awake() = 0;
  virtual void let_display_sleep() = 0;
  // Joins the scheduler task of that name; nothing when there is none.
  virtual std::optional<std::uint64_t> join_scheduler_task(std::string_view task) = 0;
  virtual void leave_scheduler_task(std::uint64_t handle) = 0;
};

// The priority a capture thread asks for.
inline constexpr int kTimeCriticalPriority = 15;

CaptureThreadSystem& os_capture_thread_system();

}  // namespace kestrune::platform::capture
