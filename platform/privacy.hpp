#pragma once
// What privacy mode needs of the display system: one opaque black window per
// monitor that the capture leaves out, and the local keyboard and mouse held
// so that only injected input acts on the desktop.
//
// On X11 (platform/linux/privacy_x11.cpp) the windows are override-redirect
// windows with an empty input shape, and the local devices are held by
// XInput 2 grabs of every physical slave on the run's own connection, so the
// grabs die with it and a crashed host never leaves anybody locked out.
// Injected input comes from the XTEST devices, which are never grabbed. The
// simulation (platform/sim/privacy.hpp) scripts the failures.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::privacy {

// Screen coordinates; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An event of a held local device, which reached nobody.
struct LocalEvent {
  enum class Kind : std::uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };
  Kind kind = Kind::KeyDown;
  unsigned code = 0;  // the keycode or the button number
  std::int32_t x = 0;  // the pointer on the screen
  std::int32_t y = 0;
};

// What a keycode means to the key combination and the modifiers.
enum class KeyName : std::uint8_t { Other, LeftCtrl, RightCtrl, LeftAlt, RightAlt, LeftWin, RightWin, P };

// One run's hold on the display; used by one thread.
class Screen {
 public:
  virtual ~Screen() = default;
  // The active monitors.
  virtual Result<std::vector<Rect>, std::string> monitors() = 0;
  // A black window shown over the rectangle and entered into the capture's
  // exclusion list, or the error text of the failure.
  virtual Result<std::uint64_t, std::string> open_black_window(const Rect& rect) = 0;
  virtual void close_black_window(std::uint64_t window) = 0;
  // Puts the windows on top again, in this order.
  virtual void raise(std::span<const std::uint64_t> windows) = 0;
  // Holds every local keyboard and pointer (again); on failure the devices
  // held before stay held.
  virtual Result<void, std::string> hold_local_input() = 0;
  virtual void release_local_input() = 0;
  // Keycodes and buttons down now.
  virtual std::vector<unsigned> keys_down() = 0;
  virtual std::vector<unsigned> buttons_down() = 0;
  virtual KeyName key_name(unsigned keycode) = 0;
  // The held devices' events, waiting up to `limit` for the first.
  virtual std::vector<LocalEvent> wait(std::chrono::milliseconds limit) = 0;
  // Hands one release on to the desktop as injected input.
  virtual void pass_key_release(unsigned keycode) = 0;
  virtual void pass_button_release(unsigned button) = 0;
  // The link to the display broke; the windows and the hold are gone.
  virtual bool broken() const = 0;
};

// The start's text when the display cannot do it.
inline constexpr const char* kUnavailableText =
    "this X display cannot keep a window out of the capture (it needs Composite, RENDER, XInput 2.2 and XTEST)";

// Whether the display DISPLAY names can keep windows out of the capture;
// asked once per process.
bool available();
// The same for a display of that name (":3"), asked every time.
bool available_on(const std::string& display_name);

// A run's screen on DISPLAY, or on the display named.
Result<std::unique_ptr<Screen>, std::string> open_screen(const std::optional<std::string>& display_name = std::nullopt);

}  // namespace kestrune::platform::privacy
