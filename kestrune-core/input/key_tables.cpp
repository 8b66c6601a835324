#include "kestrune-core/input/key_tables.hpp"

#include <array>
#include <utility>

namespace kestrune::core::input {
namespace {

// Codes 1 … 83 are the set-1 make codes themselves; index = code.
constexpr std::array<std::uint16_t, 84> kVirtualKeys = {
    0,                                                                       // 0: no key
    0x1B,                                                                    // 1 Escape
    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,                    // 2 … 10 digits 1 … 9
    0x30,                                                                    // 11 digit 0
    0xBD, 0xBB, 0x08, 0x09,                                                  // 12 … 15 minus, equal, Backspace, Tab
    0x51, 0x57, 0x45, 0x52, 0x54, 0x59, 0x55, 0x49, 0x4F, 0x50,              // 16 … 25 Q … P
    0xDB, 0xDD, 0x0D, 0xA2,                                                  // 26 … 29 [ ] Enter, left Ctrl
    0x41, 0x53, 0x44, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C,                    // 30 … 38 A … L
    0xBA, 0xDE, 0xC0, 0xA0, 0xDC,                                            // 39 … 43 ; ' ` left Shift, backslash
    0x5A, 0x58, 0x43, 0x56, 0x42, 0x4E, 0x4D,                                // 44 … 50 Z … M
    0xBC, 0xBE, 0xBF, 0xA1,                                                  // 51 … 54 , . / right Shift
    0x6A, 0xA4, 0x20, 0x14,                                                  // 55 … 58 keypad *, left Alt, Space, Caps Lock
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,              // 59 … 68 F1 … F10
    0x90, 0x91,                                                              // 69, 70 Num Lock, Scroll Lock
    0x67, 0x68, 0x69, 0x6D,                                                  // 71 … 74 keypad 7 8 9 -
    0x64, 0x65, 0x66, 0x6B,                                                  // 75 … 78 keypad 4 5 6 +
    0x61, 0x62, 0x63, 0x60, 0x6E,                                            // 79 … 83 keypad 1 2 3 0 .
};

struct HighKey {
  std::uint32_t code;
  std::uint16_t virtual_key;
  std::uint16_t scan_code;
  bool extended;
};

// The mapped codes above 83.
constexpr std::array<HighKey, 19> kHighKeys = {{
    {87, 0x7A, 0x57, false},   // F11
    {88, 0x7B, 0x58, false},   // F12
    {96, 0x0D, 0x1C, true},    // keypad Enter
    {97, 0xA3, 0x1D, true},    // right Ctrl
    {98, 0x6F, 0x35, true},    // keypad divide
    {100, 0xA5, 0x38, true},   // right Alt
    {102, 0x24, 0x47, true},   // Home
    {103, 0x26, 0x48, true},   // Up
    {104, 0x21, 0x49, true},   // Page Up
    {105, 0x25, 0x4B, true},   // Left
    {106, 0x27, 0x4D, true},   // Right
    {107, 0x23, 0x4F, true},   // End
    {108, 0x28, 0x50, true},   // Down
    {109, 0x22, 0x51, true},   // Page Down
    {110, 0x2D, 0x52, true},   // Insert
    {111, 0x2E, 0x53, true},   // Delete
    {125, 0x5B, 0x5B, true},   // left Windows
    {126, 0x5C, 0x5C, true},   // right Windows
    {127, 0x5D, 0x5D, true},   // Menu
}};

}  // namespace

std::optional<std::uint16_t> key_to_virtual_key(std::uint32_t code) {
  if (auto s = key_to_scan_code(code)) return s->virtual_key;
  return std::nullopt;
}

std::optional<ScanCode> key_to_scan_code(std::uint32_t code) {
  if (code >= 1 && code < kVirtualKeys.size()) {
    return ScanCode{kVirtualKeys[code], static_cast<std::uint16_t>(code), false};
  }
  for (const HighKey& k : kHighKeys) {
    if (k.code == code) return ScanCode{k.virtual_key, k.scan_code, k.extended};
  }
  return std::nullopt;
}

}  // namespace kestrune::core::input
