#pragma once
// What the capture asks of the desktop's windows: which process owns the
// top-level window that has the focus or lies under the cursor, where a
// window's client area is on screen, and the monitor nearest a window.
//
// On Linux the X server of DISPLAY answers (a window's owner is its
// _NET_WM_PID, on the top-level window or on the client window a reparenting
// window manager put inside it); the simulation is
// platform/sim/window_tree.hpp.

#include <cstdint>
#include <optional>

namespace kestrune::platform::window_tree {

// Screen coordinates, right and bottom exclusive.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool empty() const { return left >= right || top >= bottom; }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Several threads may share one.
class WindowTree {
 public:
  virtual ~WindowTree() = default;
  // The process owning the root of the foreground window; none without one.
  virtual std::optional<std::uint32_t> foreground_root_process() = 0;
  virtual std::optional<ScreenPoint> cursor_position() = 0;
  // The process owning the root of the window under the point; none without a window.
  virtual std::optional<std::uint32_t> root_process_at(ScreenPoint point) = 0;
  // The process owning the window (or its top-level window); none when
  // the window is gone or does not say.
  virtual std::optional<std::uint32_t> window_process(std::uint64_t window) = 0;
  // The window's client rectangle on screen; none when the window is gone.
  virtual std::optional<ScreenRect> client_rect_on_screen(std::uint64_t window) = 0;
  // The whole rectangle of the monitor nearest the window (not its work area).
  virtual std::optional<ScreenRect> monitor_rect_nearest(std::uint64_t window) = 0;
  // The id windows of this process carry.
  virtual std::uint32_t this_process() = 0;
};

WindowTree& os_window_tree();
// Tests: nullptr restores the system's.
void set_os_window_tree(WindowTree* tree);

}  // namespace kestrune::platform::window_tree
