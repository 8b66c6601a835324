#pragma once
// Virtual gamepads: a viewer's pad played on this machine as a virtual
// controller of the pad bus, or, where the bus is missing or refuses, as a
// recording pad that only remembers the last state, so the rest of the host
// works unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrune-core/service/wire/input_event.hpp"
#include "platform/clock.hpp"
#include "platform/pad_bus.hpp"

namespace kestrune::core::input {

using service::wire::GamepadState;

inline constexpr std::string_view kPadTypesTarget = "kestrune_core::input::types";
// {} is the error's text.
inline constexpr std::string_view kPadUnavailable = "ViGEm virtual pad unavailable ({}); using recording backend";

// Gamepad kinds with a meaning of their own here.
inline constexpr std::uint8_t kKindStandard = 4;
inline constexpr std::uint8_t kKindUnset = 255;

// Motor strengths a game asked for.
struct Rumble {
  std::uint8_t large = 0;
  std::uint8_t small = 0;
  friend bool operator==(const Rumble&, const Rumble&) = default;
};

// Waits for the rumble a game sends to a DualShock 4 pad on the bus. It
// shares the pad's bus handle; one thread uses it.
class RumbleReader {
 public:
  RumbleReader(std::shared_ptr<platform::pad_bus::BusHandle> bus, std::uint32_t serial)
      : bus_(std::move(bus)), serial_(serial) {}
  // Blocks until the game changes the pad's output; nothing once that fails
  // (the pad is gone, or the bus refuses).
  std::optional<Rumble> await_notification();

 private:
  std::shared_ptr<platform::pad_bus::BusHandle> bus_;
  std::uint32_t serial_ = 0;
};

class VirtualPad {
 public:
  virtual ~VirtualPad() = default;
  // The kind byte given when the pad was opened.
  virtual std::uint8_t kind() const = 0;
  // Errors of the bus are dropped.
  virtual void update(const GamepadState& state) = 0;
  // Only a DualShock 4 pad on the bus has one.
  virtual std::optional<RumbleReader> rumble_reader() = 0;
};

class RecordingPad final : public VirtualPad {
 public:
  explicit RecordingPad(std::uint8_t kind) : kind_(kind) {}
  // An unset kind reads back as Standard.
  std::uint8_t kind() const override { return kind_ == kKindUnset ? kKindStandard : kind_; }
  void update(const GamepadState& state) override {
    ++update_count_;
    last_state_ = state;
  }
  std::optional<RumbleReader> rumble_reader() override { return std::nullopt; }

  std::uint64_t update_count() const { return update_count_; }
  const std::optional<GamepadState>& last_state() const { return last_state_; }

 private:
  std::uint64_t update_count_ = 0;
  std::optional<GamepadState> last_state_;
  std::uint8_t kind_ = 0;
};

// A pad of `kind` (0 Ds3 … 5 Unknown) for `target` (0 auto, 1 xbox360, 2 ds4)
// on the machine's bus; a recording pad when the bus cannot give one.
std::unique_ptr<VirtualPad> open_virtual_pad(std::uint8_t kind, std::uint8_t target);
// The same on a given bus, with the clock the DualShock 4 timestamp follows.
std::unique_ptr<VirtualPad> open_virtual_pad(std::uint8_t kind, std::uint8_t target, platform::pad_bus::PadBus& bus,
                                             const platform::Clock& clock);

}  // namespace kestrune::core::input
