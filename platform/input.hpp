#pragma once
// Synthesised keyboard and mouse input as the injector expects it: batches of
// records played in order, answered with how many were delivered and the
// system's last error, and the cursor position read and set.
//
// X11 serves it for real through XTest on the display named by DISPLAY
// (platform/linux/input_xtest.cpp). The simulation (platform/sim/input.hpp)
// keeps every batch and scripts short deliveries and cursor reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace kestrune::platform::input {

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

// Wheel units of one notch.
inline constexpr std::int32_t kWheelDelta = 120;
// The far end of normalised absolute coordinates (0 … 65535 span the area).
inline constexpr std::int32_t kAbsoluteSpan = 65535;

// A pointer record: a motion (relative pixels, or normalised 0 … 65535 with
// kMouseAbsolute), button transitions and wheel turns, as its flags say.
struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // wheel units for the wheel flags
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra = 0;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

// A key record: a virtual key with its scan code, or with kKeyUnicode one
// UTF-16 unit in `scan_code`.
struct KeyboardInput {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra = 0;
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

using InputRecord = std::variant<MouseInput, KeyboardInput>;

struct Delivery {
  std::uint32_t sent = 0;  // records delivered
  int error = 0;           // the system's last error (0: none)
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// Virtual-desktop pixels.
struct CursorPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const CursorPoint&, const CursorPoint&) = default;
};

// The input stream of the desktop. Several threads may share one.
class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // Plays the records in order.
  virtual Delivery send(std::span<const InputRecord> records) = 0;
  // Nothing when the position cannot be read.
  virtual std::optional<CursorPoint> cursor_position() = 0;
  virtual bool set_cursor_position(CursorPoint point) = 0;
};

// The desktop of the display named by DISPLAY, connected at first use (and
// again after the connection is lost); without a display nothing is delivered.
InputSystem& os_input();
// The desktop of the X server of that name (":3"), for tools and tests.
std::unique_ptr<InputSystem> x11_input(std::string display_name);

}  // namespace kestrune::platform::input
