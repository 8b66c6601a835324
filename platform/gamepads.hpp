#pragma once
// Local game controllers through SDL2's game-controller API, as the one
// thread that owns SDL ("sdl-pads") uses them. Nothing here is safe to call
// from another thread: SDL keeps its joystick state per process and expects
// one caller.
//
// Linux: platform/linux/gamepads_sdl2.cpp (the system's libSDL2). The
// simulation (platform/sim/gamepads.hpp) scripts what SDL cannot be made to do.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform::gamepads {

// SDL's joystick instance id.
using InstanceId = std::int32_t;

// An open pad; what it points to belongs to the implementation.
struct Pad;

// What the loop needs to know of an event: whether the set of pads changed.
enum class EventKind : std::uint8_t { DeviceChange, Other };

// SDL2's battery levels.
enum class PowerLevel : std::uint8_t { Unknown, Empty, Low, Medium, Full, Wired, Max };

// A level as a charge in percent; nothing for unknown and wired.
std::optional<int> power_percent(PowerLevel level);

inline constexpr int kButtonCount = 15;  // SDL's game-controller buttons 0 to 14
inline constexpr int kAxisCount = 6;     // left x, left y, right x, right y, left trigger, right trigger

class Gamepads {
 public:
  virtual ~Gamepads() = default;
  // Sets the hints and starts the game-controller subsystem; false when it
  // cannot start (error() says why).
  virtual bool init() = 0;
  // Waits up to `timeout` for one event; nothing when none came.
  virtual std::optional<EventKind> wait_event(std::chrono::milliseconds timeout) = 0;
  // The next pending event without waiting.
  virtual std::optional<EventKind> poll_event() = 0;
  // Instance ids of every joystick that is a game controller.
  virtual std::vector<InstanceId> list() = 0;
  // Nothing when the pad cannot be opened.
  virtual Pad* open(InstanceId id) = 0;
  virtual void close(Pad* pad) = 0;
  virtual std::array<std::uint8_t, 16> guid(InstanceId id) = 0;
  // Nothing when SDL gives no name. The bytes are as SDL gives them.
  virtual std::optional<std::string> name(Pad* pad) = 0;
  virtual bool button(Pad* pad, int button) = 0;
  virtual std::int16_t axis(Pad* pad, int axis) = 0;
  // Charge in percent; negative when unknown.
  virtual int battery_percent(Pad* pad) = 0;
  // True when SDL accepted it.
  virtual bool rumble(Pad* pad, std::uint16_t low, std::uint16_t high, std::uint32_t duration_ms) = 0;
  // SDL's last error text.
  virtual std::string error() = 0;
};

// SDL2 on this system.
std::shared_ptr<Gamepads> system_gamepads();

}  // namespace kestrune::platform::gamepads
