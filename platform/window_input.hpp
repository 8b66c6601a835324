#pragma once
// Input posted to one top-level window instead of the desktop: the window's
// existence and client area, client-to-screen coordinates, and messages
// posted to it. A message keeps the values of the window message it stands
// for; `code` carries what the system needs besides them (the Linux key code
// of a key message, the code point of a character).
//
// X11 serves it for real (platform/linux/window_input_x11.cpp): a handle is
// an X window id, existence is XGetWindowAttributes, messages become
// synthetic events sent with XSendEvent. The simulation
// (platform/sim/window_input.hpp) keeps windows in memory and records every
// posted message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::platform::window_input {

// Window message values.
inline constexpr std::uint32_t kMouseMove = 0x0200;
inline constexpr std::uint32_t kLeftDown = 0x0201;
inline constexpr std::uint32_t kLeftUp = 0x0202;
inline constexpr std::uint32_t kRightDown = 0x0204;
inline constexpr std::uint32_t kRightUp = 0x0205;
inline constexpr std::uint32_t kMiddleDown = 0x0207;
inline constexpr std::uint32_t kMiddleUp = 0x0208;
inline constexpr std::uint32_t kMouseWheel = 0x020A;
inline constexpr std::uint32_t kMouseHWheel = 0x020E;
inline constexpr std::uint32_t kKeyDown = 0x0100;
inline constexpr std::uint32_t kKeyUp = 0x0101;
inline constexpr std::uint32_t kChar = 0x0102;

// Mouse-key flags of a message's wParam.
inline constexpr std::uint32_t kFlagLeft = 0x0001;
inline constexpr std::uint32_t kFlagRight = 0x0002;
inline constexpr std::uint32_t kFlagMiddle = 0x0010;

inline constexpr std::int32_t kWheelDelta = 120;

struct Message {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
  // Key messages: the Linux key code. Characters: the whole code point (both
  // units of a surrogate pair carry it).
  std::uint32_t code = 0;
  friend bool operator==(const Message&, const Message&) = default;
};

struct ClientArea {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ClientArea&, const ClientArea&) = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Several threads may share one.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual bool is_window(std::uint64_t window) = 0;
  // Nothing when the window is gone.
  virtual std::optional<ClientArea> client_area(std::uint64_t window) = 0;
  virtual std::optional<Point> client_to_screen(std::uint64_t window, Point client) = 0;
  // Lost silently when the window is gone.
  virtual void post(std::uint64_t window, const Message& message) = 0;
};

// The windows of the display named by DISPLAY, connected at first use;
// without a display no window exists.
WindowSystem& os_window_system();
// The windows of the X server of that name, for tools and tests.
std::unique_ptr<WindowSystem> x11_window_system(std::string display_name);

}  // namespace kestrune::platform::window_input
