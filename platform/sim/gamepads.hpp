#pragma once
// Scripted pads for the tests: what SDL cannot be made to do (an
// initialisation that fails or never answers, battery levels, a rumble SDL
// refuses, an axis below zero on a trigger). Safe to script from the test's
// thread while the pad thread reads.

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "platform/gamepads.hpp"

namespace kestrune::platform::sim {

struct SimPad {
  std::array<std::uint8_t, 16> guid{};
  std::optional<std::string> name;
  std::array<bool, gamepads::kButtonCount> buttons{};
  std::array<std::int16_t, gamepads::kAxisCount> axes{};
  int battery = -1;  // percent; negative is unknown
  bool opens = true;
  bool rumble_ok = true;
};

struct SimRumble {
  gamepads::InstanceId instance = 0;
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  std::uint32_t duration_ms = 0;
  friend bool operator==(const SimRumble&, const SimRumble&) = default;
};

enum class SimInit : std::uint8_t { Ok, Fails, Hangs };

class SimGamepads final : public gamepads::Gamepads {
 public:
  explicit SimGamepads(SimInit init = SimInit::Ok) : init_(init) {}

  // A pad appears (with its device event); answers its instance id.
  gamepads::InstanceId plug(SimPad pad);
  void unplug(gamepads::InstanceId id);
  // Changes a listed pad in place (no event, as a moved stick).
  void update(gamepads::InstanceId id, const std::function<void(SimPad&)>& change);
  // Lets a hanging init go on (it then fails).
  void release_init();
  std::vector<SimRumble> rumbles() const;
  int open_pads() const;

  bool init() override;
  std::optional<gamepads::EventKind> wait_event(std::chrono::milliseconds timeout) override;
  std::optional<gamepads::EventKind> poll_event() override;
  std::vector<gamepads::InstanceId> list() override;
  gamepads::Pad* open(gamepads::InstanceId id) override;
  void close(gamepads::Pad* pad) override;
  std::array<std::uint8_t, 16> guid(gamepads::InstanceId id) override;
  std::optional<std::string> name(gamepads::Pad* pad) override;
  bool button(gamepads::Pad* pad, int button) override;
  std::int16_t axis(gamepads::Pad* pad, int axis) override;
  int battery_percent(gamepads::Pad* pad) override;
  bool rumble(gamepads::Pad* pad, std::uint16_t low, std::uint16_t high, std::uint32_t duration_ms) override;
  std::string error() override { return "sim: no gamepad subsystem"; }

 private:
  struct Open {
    gamepads::InstanceId id;
  };
  const SimPad* pad_of(gamepads::Pad* pad) const;

  SimInit init_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  gamepads::InstanceId next_ = 1;
  std::map<gamepads::InstanceId, SimPad> pads_;
  int events_ = 0;
  std::map<gamepads::Pad*, gamepads::InstanceId> open_;
  std::vector<SimRumble> rumbles_;
};

}  // namespace kestrune::platform::sim
