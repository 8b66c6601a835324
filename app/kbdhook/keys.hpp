#pragma once
// Key codes of captured keys: Windows virtual keys and driver scan codes
// become the Linux input event key codes that `Key` events carry, and back
// from an evdev code to its virtual key for the X11 capture.

#include <array>
#include <cstdint>
#include <optional>

namespace kestrune::app::kbdhook {

// By virtual key; 0: the key is never captured.
extern const std::array<std::uint16_t, 256> vk_key_codes;
// By scan code of a key that carries the E0 prefix; 0: none.
extern const std::array<std::uint16_t, 256> e0_key_codes;

std::optional<std::uint32_t> scan_to_key_code(std::uint16_t scan, bool e0);

// An evdev key code (an X keycode minus 8) to its Windows virtual key; a
// code without one gives 256 + the code, which no virtual key can be.
std::uint32_t vk_from_evdev(std::uint32_t evdev);

}  // namespace kestrune::app::kbdhook
