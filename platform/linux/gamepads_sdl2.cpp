#include <SDL.h>

#include <thread>

#include "platform/gamepads.hpp"

namespace kestrune::platform::gamepads {
namespace {


SDL_GameController* sdl(Pad* pad) { return reinterpret_cast<SDL_GameController*>(pad); }

EventKind kind_of(const SDL_Event& e) {
  switch (e.type) {
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEREMAPPED:
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED: return EventKind::DeviceChange;
    default: return EventKind::Other;
  }
}

PowerLevel level_of(SDL_JoystickPowerLevel l) {
  switch (l) {
    case SDL_JOYSTICK_POWER_EMPTY: return PowerLevel::Empty;
    case SDL_JOYSTICK_POWER_LOW: return PowerLevel::Low;
    case SDL_JOYSTICK_POWER_MEDIUM: return PowerLevel::Medium;
    case SDL_JOYSTICK_POWER_FULL: return PowerLevel::Full;
    case SDL_JOYSTICK_POWER_MAX: return PowerLevel::Max;
    case SDL_JOYSTICK_POWER_WIRED: return PowerLevel::Wired;
    default: return PowerLevel::Unknown;
  }
}

// The device index SDL lists the instance under now; -1 when gone.
int device_index(InstanceId id) {
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
  return -1;
}

class Sdl2Gamepads final : public Gamepads {
 public:
  bool init() override {
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
    // Else SDL installs SIGINT and SIGTERM handlers and the process no longer ends on them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // There is no SDL window; without this pad events stop.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    return SDL_Init(SDL_INIT_GAMECONTROLLER) == 0;
  }
  // Without a video subsystem SDL_WaitEventTimeout polls every millisecond
  // (about 3 % of a core with pads at rest). The loop has just drained the
  // queue when it waits, so one look at the deadline is enough: a change is
  // still seen within `timeout`, at one pump per cycle.
  std::optional<EventKind> wait_event(std::chrono::milliseconds timeout) override {
    std::this_thread::sleep_for(timeout);
    return poll_event();
  }
  std::optional<EventKind> poll_event() override {
    SDL_Event e;
    if (SDL_PollEvent(&e) == 0) return std::nullopt;
    return kind_of(e);
  }
  std::vector<InstanceId> list() override {
    std::vector<InstanceId> out;
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i)
      if (SDL_IsGameController(i) == SDL_TRUE) out.push_back(SDL_JoystickGetDeviceInstanceID(i));
    return out;
  }
  Pad* open(InstanceId id) override {
    const int i = device_index(id);
    if (i < 0) return nullptr;
    return reinterpret_cast<Pad*>(SDL_GameControllerOpen(i));
  }
  void close(Pad* pad) override { SDL_GameControllerClose(sdl(pad)); }
  std::array<std::uint8_t, 16> guid(InstanceId id) override {
    std::array<std::uint8_t, 16> out{};
    const int i = device_index(id);
    if (i < 0) return out;
    const SDL_JoystickGUID g = SDL_JoystickGetDeviceGUID(i);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = g.data[k];
    return out;
  }
  std::optional<std::string> name(Pad* pad) override {
    const char* n = SDL_GameControllerName(sdl(pad));
    if (n == nullptr) return std::nullopt;
    return std::string(n);
  }
  bool button(Pad* pad, int b) override {
    return SDL_GameControllerGetButton(sdl(pad), static_cast<SDL_GameControllerButton>(b)) != 0;
  }
  std::int16_t axis(Pad* pad, int a) override {
    return SDL_GameControllerGetAxis(sdl(pad), static_cast<SDL_GameControllerAxis>(a));
  }
  int battery_percent(Pad* pad) override {
    SDL_Joystick* j = SDL_GameControllerGetJoystick(sdl(pad));
    if (j == nullptr) return -1;
    return power_percent(level_of(SDL_JoystickCurrentPowerLevel(j))).value_or(-1);
  }
  bool rumble(Pad* pad, std::uint16_t low, std::uint16_t high, std::uint32_t duration_ms) override {
    return SDL_GameControllerRumble(sdl(pad), low, high, duration_ms) == 0;
  }
  std::string error() override { return SDL_GetError(); }
};

}  // namespace

std::shared_ptr<Gamepads> system_gamepads() { return std::make_shared<Sdl2Gamepads>(); }

}  // namespace kestrune::platform::gamepads
