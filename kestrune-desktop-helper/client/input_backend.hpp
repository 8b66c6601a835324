#pragma once
// Where the host's input goes: this process's desktop, or the secure desktop
// through an input-only helper client. The host's input routing calls the
// same operations either way; the helper form turns each into the pipe
// request of the same name and only queues it, so no call ever waits for
// the worker. A dead helper drops what it is given; the holder learns of it
// only from the client's alive cell.
//
// Holders keep one as std::optional<InputBackend> (absent: no input target)
// and serialise their calls on it.

#include <cstdint>
#include <optional>
#include <variant>

#include "kestrune-core/input/injector.hpp"
#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"

namespace kestrune::desktop_helper {

namespace input_backend {
struct Local {
  core::input::InputInjector injector;
};
struct DesktopHelper {
  DesktopHelperClient client;
};
}  // namespace input_backend

struct InputBackend {
  using Local = input_backend::Local;
  using DesktopHelper = input_backend::DesktopHelper;
  std::variant<Local, DesktopHelper> value;

  // Releases every key and button held.
  void flush_held();
  // The monitor absolute positions refer to; none: the primary display.
  void set_monitor(std::optional<core::input::MonitorTarget> target);
  // x, y from 0 to 1 across that monitor.
  void pointer(double x, double y);
  void pointer_relative(double dx, double dy);
  // 0 left, 1 right, 2 middle.
  void button(std::uint8_t button, bool down);
  // Hundredths of a wheel notch; positive dy scrolls down.
  void scroll(double dx, double dy);
  // A Linux input event key code.
  void key(std::uint32_t code, bool down);
  // The "char" operation: one Unicode character typed as itself.
  void character(char32_t c);
};

}  // namespace kestrune::desktop_helper
