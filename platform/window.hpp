#pragma once
// The viewer's own window in another program's window, shaped as a child
// window with its window procedure: made as a child of a foreign window,
// placed and raised inside it, its pending messages pumped to a handler,
// its parent and any window's client size read from the window tree, and
// the pointer hidden over it or shown as the system arrow. Errors are
// values carrying the failing call's code and its text. Main thread only.
//
// Real: X11 on its own connection (the window's class in WM_CLASS, the
// pointer as a blank or an arrow cursor defined on the window). A window of
// the tree that has gone makes the calls on it fail, or do nothing where
// nothing is answered; a lost connection makes every call fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/present.hpp"

namespace kestrune::platform {

struct WindowError {
  std::uint32_t code = 0;  // the failing call's code
  std::string message;     // its text

  // "message (0x" eight upper-case hex digits ")".
  std::string to_string() const;
  friend bool operator==(const WindowError&, const WindowError&) = default;
};

inline constexpr std::uint32_t kWindowFailCode = 0x80004005;

struct ClientSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ClientSize&, const ClientSize&) = default;
};

// What the pump hands to the window's procedure.
enum class WindowMessage : std::uint8_t {
  LeftButtonDown,  // a press of the first button in the window
  Exposed,         // part of the window lost what it showed and must be drawn again
};

class ChildWindow {
 public:
  virtual ~ChildWindow() = default;
  virtual NativeWindow handle() const = 0;

  // Every message waiting, in order, to `procedure`; returns when none is
  // left. An error only when the connection to the window system is lost.
  virtual Result<void, WindowError> pump(const std::function<void(WindowMessage)>& procedure) = 0;
  // The window the child sits in now.
  virtual Result<NativeWindow, WindowError> parent() = 0;
  // Moves and sizes the window in its parent's client coordinates and raises
  // it over its siblings, without taking the focus. Failures are ignored.
  virtual void place(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) = 0;
  // No pointer over the window, or the system arrow again.
  virtual void set_pointer_hidden(bool hidden) = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The size of a window's client area.
  virtual Result<ClientSize, WindowError> client_size(NativeWindow window) = 0;
  // A visible child of `parent` at (0, 0), raised; the error when `parent`
  // is no window or the window cannot be made.
  virtual Result<std::unique_ptr<ChildWindow>, WindowError> create_child(NativeWindow parent,
                                                                         std::string_view class_name,
                                                                         std::uint32_t width,
                                                                         std::uint32_t height) = 0;
};

// The window system of this session (the display named by DISPLAY), on a
// connection of its own.
Result<std::unique_ptr<WindowSystem>, WindowError> open_window_system();

}  // namespace kestrune::platform
