#pragma once
// A keyboard and mouse filter driver reached through its library's seven
// entry points: a driver thread waits for strokes, receives them, and sends
// back the ones it does not consume. The layouts are the library's.
//
// Linux has none a user program may rely on (grabbing the kernel's input
// devices needs root and reads every key of the machine), so open() always
// fails there and the capture uses the hooks of platform/input_hooks.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace kestrune::platform::kbd_driver {

using Context = void*;
using Device = int;
using Filter = std::uint16_t;
using Predicate = int (*)(Device device);

inline constexpr std::uint16_t kKeyUp = 0x01;
inline constexpr std::uint16_t kKeyE0 = 0x02;
inline constexpr std::uint16_t kKeyE1 = 0x04;

inline constexpr std::uint16_t kMouseAbsolute = 0x01;

struct KeyStroke {
  std::uint16_t code = 0;
  std::uint16_t state = 0;
  std::uint32_t information = 0;
};

struct MouseStroke {
  std::uint16_t state = 0;
  std::uint16_t flags = 0;
  std::int16_t rolling = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t information = 0;
};

// One stroke buffer holds either kind.
inline constexpr std::size_t kStrokeSize = 24;
static_assert(sizeof(KeyStroke) <= kStrokeSize && sizeof(MouseStroke) <= kStrokeSize);

struct DriverApi {
  Context (*create_context)() = nullptr;
  void (*set_filter)(Context, Predicate, Filter) = nullptr;
  Device (*wait)(Context) = nullptr;
  int (*receive)(Context, Device, void* strokes, unsigned count) = nullptr;
  int (*send)(Context, Device, const void* strokes, unsigned count) = nullptr;
  int (*is_keyboard)(Device) = nullptr;
  int (*is_mouse)(Device) = nullptr;
  Context context = nullptr;  // from create_context
};

// How open() reaches a library: the system's loader unless a test replaced it.
class Loader {
 public:
  virtual ~Loader() = default;
  // Null when it cannot be loaded.
  virtual void* load(const std::string& path) = 0;
  virtual void* symbol(void* module, const char* name) = 0;
  virtual void unload(void* module) = 0;
  // The directory of the running executable; none when it cannot be found.
  virtual std::optional<std::string> exe_dir() = 0;
};

// Linux: a loader that finds no driver library.
Loader& os_loader();
// Tests: nullptr restores the system's.
void set_loader(Loader* loader);

// Loads "interception.dll" by the system's search, else from
// <executable dir>/resources/interception/, looks up the seven entry points
// and creates a context; any failure frees what was loaded. Linux: always fails.
Result<DriverApi, std::string> open();

}  // namespace kestrune::platform::kbd_driver
