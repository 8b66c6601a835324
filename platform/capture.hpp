#pragma once
// Desktop duplication as the capture library expects it: the outputs of the
// desktop in the system's order, a device per output, a duplication per
// output whose acquisition answers frame, no new frame, lost or error, the
// pointer's shape and position, and the desktops of the session (the input
// desktop a capturing thread follows).
//
// X11 serves it for real: the outputs are the active XRandR monitors of the
// default screen, a duplication is an MIT-SHM image of the monitor's part of
// the root window, XDamage says whether anything changed, XFixes gives the
// pointer. The simulation (platform/sim/capture.hpp) scripts every answer,
// the failures X11 never gives included.

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::platform::capture {

// Error codes the capture logic tells apart. X protocol errors carry their
// own (small) X error code instead.
inline constexpr std::uint32_t kErrorNotFound = 0x887A0002;
inline constexpr std::uint32_t kErrorNotCurrentlyAvailable = 0x887A0022;
inline constexpr std::uint32_t kErrorAccessLost = 0x887A0026;
inline constexpr std::uint32_t kErrorAccessDenied = 0x80070005;
inline constexpr std::uint32_t kErrorPointer = 0x80004003;
inline constexpr std::uint32_t kErrorFail = 0x80004005;
inline constexpr std::uint32_t kErrorInvalidArg = 0x80070057;
inline constexpr std::uint32_t kErrorOutOfMemory = 0x8007000E;

inline constexpr std::string_view kNotCurrentlyAvailableText = "the desktop is not currently available";

// A failed call of the display system: which call, what it said, its code.
struct Error {
  std::string call;
  std::string message;
  std::uint32_t code = 0;

  // "XShmGetImage: BadMatch (invalid parameter attributes) (0x00000008)".
  std::string to_string() const;
};

// Desktop coordinates are 32-bit; sums that leave the range saturate.
inline std::int32_t clamp_coordinate(std::int64_t v) {
  return static_cast<std::int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

// Desktop coordinates; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One output as the display system lists it.
struct OutputDesc {
  std::uint64_t id = 0;       // the system's own handle (X11: the monitor's name atom)
  std::uint32_t adapter = 0;  // the adapter it hangs on (always 0 on X11)
  std::string device_name;
  Rect desktop;
  bool attached = true;         // part of the desktop
  bool marked_primary = false;  // the system marks it primary
  friend bool operator==(const OutputDesc&, const OutputDesc&) = default;
};

// The orientation of a duplicated image relative to the desktop.
enum class Rotation : std::uint8_t { Unspecified = 0, Identity = 1, Rotate90 = 2, Rotate180 = 3, Rotate270 = 4 };

// What a duplication delivers: images of width × height pixels of 4 bytes
// (blue, green, red, alpha), rows without padding, in the output's native
// orientation (for 90 and 270 degrees the desktop rectangle is the mode
// turned on its side).
struct ModeDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rotation rotation = Rotation::Identity;
  bool desktop_in_system_memory = true;
};

enum class PointerShapeType : std::uint32_t { Monochrome = 1, Colour = 2, MaskedColour = 4 };

// A pointer shape as the duplication hands it over: monochrome AND/XOR masks
// (height counts both), BGRA colour, or BGRA with a mask byte. `type` may be
// any value the system sends.
struct PointerShape {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  Bytes data;
};

// What came with an acquired frame about the pointer.
struct FrameInfo {
  bool shape_changed = false;     // a new shape can be read
  bool position_updated = false;  // `visible` and the position below are new
  bool visible = false;
  std::int32_t x = 0;  // on the output
  std::int32_t y = 0;
};

enum class AcquireStatus : std::uint8_t { Frame, NoNewFrame, Lost, Failed };

struct Acquired {
  AcquireStatus status = AcquireStatus::NoNewFrame;
  FrameInfo info;
  std::optional<Error> error;  // with Failed (and Lost, saying why)
};

class Duplication {
 public:
  virtual ~Duplication() = default;
  virtual ModeDesc desc() const = 0;
  // Waits at most `timeout` for a desktop image newer than the last one
  // delivered; on Frame, image() holds it.
  virtual Acquired acquire_next_frame(std::chrono::milliseconds timeout) = 0;
  // The last desktop image (desc().width × desc().height × 4 bytes).
  virtual std::span<const std::uint8_t> image() const = 0;
  // The pointer shape announced by the last frame.
  virtual Result<PointerShape, Error> pointer_shape() = 0;
  // A remark about how this duplication works that the caller logs once
  // (X11 without MIT-SHM); nothing otherwise.
  virtual std::optional<std::string> notice() const = 0;
};

// The device made on an output's adapter; duplications are made with it.
class Device {
 public:
  virtual ~Device() = default;
  // Scheduling priority of the device's GPU work (-7 … 7); failures are ignored.
  virtual void set_gpu_thread_priority(int priority) = 0;
  virtual Result<std::unique_ptr<Duplication>, Error> duplicate_output(const OutputDesc& output) = 0;
};

// The pointer as the system shows it, in desktop coordinates.
struct CursorInfo {
  bool showing = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One connection to the display system. Used by one thread at a time.
class Display {
 public:
  virtual ~Display() = default;
  // Every output in the system's order (adapters, then their outputs),
  // attached or not; the first failure is passed on.
  virtual Result<std::vector<OutputDesc>, Error> outputs() = 0;
  // Where the output lies now.
  virtual Result<Rect, Error> output_rect(const OutputDesc& output) = 0;
  virtual Result<std::unique_ptr<Device>, Error> create_device(const OutputDesc& output) = 0;
  virtual Result<CursorInfo, Error> cursor_info() = 0;
};

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;
  virtual Result<std::shared_ptr<Display>, Error> open() = 0;
};

// The X server named by DISPLAY.
DisplaySystem& os_display_system();
// The X server of that name (":3"), for tools and tests that pick their own.
std::unique_ptr<DisplaySystem> x11_display_system(std::string display_name);

// The desktops of the session: the capturing thread follows the one that
// receives input. X11 has a single desktop.
using DesktopHandle = std::uint64_t;

class Desktops {
 public:
  virtual ~Desktops() = default;
  virtual std::optional<DesktopHandle> open_input_desktop() = 0;
  // Names; nothing when a name cannot be read.
  virtual std::optional<std::string> thread_desktop_name() = 0;
  virtual std::optional<std::string> desktop_name(DesktopHandle desktop) = 0;
  virtual bool set_thread_desktop(DesktopHandle desktop) = 0;
  virtual void close_desktop(DesktopHandle desktop) = 0;
};

Desktops& os_desktops();

// Windows the capture leaves out of every frame (the black windows of
// privacy mode), process-wide. The counter changes with every change of the
// list, so a reader compares it on each frame and copies the list only when
// it moved.
struct CaptureExclusions {
  std::uint64_t changes = 0;
  std::vector<std::uint64_t> windows;
};
void exclude_from_capture(std::uint64_t window);
void include_in_capture(std::uint64_t window);
// Lock-free; 0 until the first change.
std::uint64_t capture_exclusion_changes();
CaptureExclusions capture_exclusions();

}  // namespace kestrune::platform::capture
