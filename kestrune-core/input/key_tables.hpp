#pragma once
// The keys a viewer sends (Linux input event codes) as the desktop's own:
// virtual-key codes, and the set-1 scan code with its extended flag.

#include <cstdint>
#include <optional>

namespace kestrune::core::input {

struct ScanCode {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// Nothing for a code without a key.
std::optional<std::uint16_t> key_to_virtual_key(std::uint32_t code);
// Nothing for a code without a virtual key.
std::optional<ScanCode> key_to_scan_code(std::uint32_t code);

}  // namespace kestrune::core::input
