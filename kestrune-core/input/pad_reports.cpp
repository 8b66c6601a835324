/*
 * Translates one gamepad state into an Xbox 360 or DualShock 4 report, which its byte methods then
 * lay out at fixed offsets. Buttons go through tables pairing an incoming bit with a report bit.
 * Xbox sticks pass through unchanged, while the DualShock 4 form narrows them to bytes, flips the
 * vertical axes and encodes the D-pad as a direction number.
 */
#include "kestrune-core/input/pad_reports.hpp"

#include <climits>
#include <utility>

#include "common/byte_order.hpp"

namespace kestrune::core::input {
namespace {

namespace w = service::wire;

constexpr std::int64_t kDs4TimestampUnitNs = 5333;

constexpr std::array<std::pair<std::uint32_t, std::uint16_t>, 15> kXbox360Buttons = {{
    {w::kButtonDpadUp, 0x0001},
    {w::kButtonDpadDown, 0x0002},
    {w::kButtonDpadLeft, 0x0004},
    {w::kButtonDpadRight, 0x0008},
    {w::kButtonStart, 0x0010},
    {w::kButtonBack, 0x0020},
    {w::kButtonLeftStick, 0x0040},
    {w::kButtonRightStick, 0x0080},
    {w::kButtonLeftShoulder, 0x0100},
    {w::kButtonRightShoulder, 0x0200},
    {w::kButtonGuide, 0x0400},
    {w::kButtonSouth, 0x1000},
    {w::kButtonEast, 0x2000},
    {w::kButtonWest, 0x4000},
    {w::kButtonNorth, 0x8000},
}};

// These values leave the low four bits clear, because the D-pad direction number sits there.
constexpr std::array<std::pair<std::uint32_t, std::uint16_t>, 10> kDs4Buttons = {{
    {w::kButtonWest, 0x0010},   // square
    {w::kButtonSouth, 0x0020},  // cross
    {w::kButtonEast, 0x0040},   // circle
    {w::kButtonNorth, 0x0080},  // triangle
    {w::kButtonLeftShoulder, 0x0100},
    {w::kButtonRightShoulder, 0x0200},
    {w::kButtonBack, 0x1000},   // share
    {w::kButtonStart, 0x2000},  // options
    {w::kButtonLeftStick, 0x4000},
    {w::kButtonRightStick, 0x8000},
}};
// The trigger bits are set next to the analog values, so a pull shows in both places.
constexpr std::uint16_t kDs4LeftTrigger = 0x0400;
constexpr std::uint16_t kDs4RightTrigger = 0x0800;
constexpr std::uint8_t kDs4SpecialPs = 0x01;

// Index: up 1, down 2, left 4, right 8.
constexpr std::array<std::uint8_t, 16> kDpadDirections = {8, 0, 4, 8, 6, 7, 5, 8, 2, 1, 3, 8, 8, 8, 8, 8};

// Keeps the high byte and shifts it to unsigned: -32768 gives 0, 0 gives 128 and 32767 gives 255.
std::uint8_t stick_byte(std::int32_t v) { return static_cast<std::uint8_t>((v >> 8) + 128); }

// Up is 0 on the DualShock 4.
std::uint8_t stick_y_byte(std::int16_t y) { return stick_byte(y == INT16_MIN ? INT16_MAX : -y); }

}  // namespace

std::array<std::uint8_t, 12> Xbox360Report::bytes() const {
  std::array<std::uint8_t, 12> b{};
  store_le(b, 0, buttons);
  b[2] = left_trigger;
  b[3] = right_trigger;
  store_le(b, 4, left_x);
  store_le(b, 6, left_y);
  store_le(b, 8, right_x);
  store_le(b, 10, right_y);
  return b;
}

std::array<std::uint8_t, 9> Ds4Report::bytes() const {
  std::array<std::uint8_t, 9> b{};
  b[0] = left_x;
  b[1] = left_y;
  b[2] = right_x;
  b[3] = right_y;
  store_le(b, 4, buttons);
  b[6] = special;
  b[7] = left_trigger;
  b[8] = right_trigger;
  return b;
}

std::array<std::uint8_t, 63> Ds4Report::extended_bytes(std::uint16_t timestamp) const {
  std::array<std::uint8_t, 63> b{};
  const auto short_form = bytes();
  // The nine short-form bytes lead, the timestamp follows at 9, and bytes not set below stay zero.
  std::copy(short_form.begin(), short_form.end(), b.begin());
  store_le(b, 9, timestamp);
  b[11] = 0xFF;  // battery
  b[29] = 0x1A;
  b[32] = 1;  // touch packets
  b[33] = 0;  // touch packet counter
  // Not touching: both points of the current and the two previous touch records.
  for (const std::size_t at : {34, 38, 43, 47, 52, 56}) b[at] = 0x80;
  return b;
}

Xbox360Report xbox360_report(const GamepadState& s) {
  Xbox360Report r;
  // Incoming bits without a table entry are dropped.
  for (const auto& [bit, value] : kXbox360Buttons) {
    if (s.buttons & bit) r.buttons |= value;
  }
  r.left_trigger = s.left_trigger;
  r.right_trigger = s.right_trigger;
  r.left_x = s.left_x;
  r.left_y = s.left_y;
  r.right_x = s.right_x;
  r.right_y = s.right_y;
  return r;
}

std::uint8_t ds4_dpad(std::uint32_t buttons) {
  // Each direction has its own bit, so up with right is index 9 and gives 1, between up (0) and
  // right (2). Opposite or three directions together give 8, the same as none.
  const unsigned index = ((buttons & w::kButtonDpadUp) ? 1 : 0) | ((buttons & w::kButtonDpadDown) ? 2 : 0) |
                         ((buttons & w::kButtonDpadLeft) ? 4 : 0) | ((buttons & w::kButtonDpadRight) ? 8 : 0);
  return kDpadDirections[index];
}

Ds4Report ds4_report(const GamepadState& s) {
  Ds4Report r;
  r.left_x = stick_byte(s.left_x);
  // An input of -32768 is negated to 32767, not 32768, which would come out as 256 and wrap to 0,
  // the opposite end.
  r.left_y = stick_y_byte(s.left_y);
  r.right_x = stick_byte(s.right_x);
  r.right_y = stick_y_byte(s.right_y);
  // This assignment must precede the OR steps below, or it would wipe their bits.
  r.buttons = ds4_dpad(s.buttons);
  for (const auto& [bit, value] : kDs4Buttons) {
    if (s.buttons & bit) r.buttons |= value;
  }
  if (s.left_trigger > 0) r.buttons |= kDs4LeftTrigger;
  if (s.right_trigger > 0) r.buttons |= kDs4RightTrigger;
  // The guide button has no entry in kDs4Buttons, since its bit lives in the separate special
  // byte.
  r.special = (s.buttons & w::kButtonGuide) ? kDs4SpecialPs : 0;
  r.left_trigger = s.left_trigger;
  r.right_trigger = s.right_trigger;
  return r;
}

std::uint16_t ds4_advance_timestamp(std::uint16_t timestamp, std::chrono::nanoseconds elapsed) {
  const std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  // Counts whole units and wraps at 16 bits: 16,000,000 ns adds 3000, and 65535 advanced by 2
  // becomes 1. Negative time adds nothing.
  return static_cast<std::uint16_t>(timestamp + static_cast<std::uint64_t>(ns / kDs4TimestampUnitNs));
}

}  // namespace kestrune::core::input
