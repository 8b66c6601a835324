#pragma once
// A viewer's gamepad state as the reports of the virtual pads: the Xbox 360
// report, and the DualShock 4 report in its short and extended forms.

#include <array>
#include <chrono>
#include <cstdint>

#include "kestrune-core/service/wire/input_event.hpp"

namespace kestrune::core::input {

using service::wire::GamepadState;

struct Xbox360Report {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_x = 0;
  std::int16_t left_y = 0;  // positive up
  std::int16_t right_x = 0;
  std::int16_t right_y = 0;
  friend bool operator==(const Xbox360Report&, const Xbox360Report&) = default;

  std::array<std::uint8_t, 12> bytes() const;
};

struct Ds4Report {
  std::uint8_t left_x = 128;
  std::uint8_t left_y = 128;  // 0 is up
  std::uint8_t right_x = 128;
  std::uint8_t right_y = 128;
  std::uint16_t buttons = 0;  // the d-pad direction in the low four bits
  std::uint8_t special = 0;   // bit 0: the PS button
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  friend bool operator==(const Ds4Report&, const Ds4Report&) = default;

  std::array<std::uint8_t, 9> bytes() const;
  // With the motion, battery and touch fields of a pad lying still, untouched.
  std::array<std::uint8_t, 63> extended_bytes(std::uint16_t timestamp) const;
};

Xbox360Report xbox360_report(const GamepadState& state);
Ds4Report ds4_report(const GamepadState& state);

// The direction value (0 north … 7 north-west, 8 none) of the state's four
// d-pad bits; opposite directions together are none.
std::uint8_t ds4_dpad(std::uint32_t buttons);

// The DualShock 4 timestamp counts units of 5.333 µs and wraps at 16 bits.
std::uint16_t ds4_advance_timestamp(std::uint16_t timestamp, std::chrono::nanoseconds elapsed);

}  // namespace kestrune::core::input
