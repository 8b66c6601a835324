/*
 * Translates pointer, button, wheel, key and text operations into input records and hands them to
 * the system through send_batch. Presses and releases update the held state before sending, and
 * flush_held later walks that state to let everything go. Scrolling carries fractions of a notch
 * from call to call, and the optional monitor target shapes absolute positions and confines
 * relative moves.
 */
#include "kestrune-core/input/injector.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <vector>

#include "kestrune-core/input/key_tables.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/once.hpp"

namespace kestrune::core::input {
namespace {

namespace pi = platform::input;

// 100 units of a scroll event make one notch.
constexpr double kScrollUnitsPerNotch = 100.0;
constexpr char32_t kLastScalarValue = 0x10FFFF;

// A converted value saturates to the signed 32-bit range; NaN gives 0.
std::int32_t saturate_i32(double v) {
  // NaN fails both range comparisons below, and casting it to an integer would be undefined.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// To nearest, halves away from zero.
std::int32_t rounded(double v) { return saturate_i32(std::round(v)); }

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  // The sum is formed in 64 bits, since signed 32-bit overflow would be undefined.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, INT32_MIN, INT32_MAX));
}

std::int32_t wheel_data(std::int32_t notches) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{notches} * pi::kWheelDelta, INT32_MIN, INT32_MAX));
}

pi::InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return pi::MouseInput{dx, dy, data, flags, 0, 0};
}

pi::InputRecord key(std::uint16_t virtual_key, std::uint16_t scan, std::uint32_t flags) {
  return pi::KeyboardInput{virtual_key, scan, flags, 0, 0};
}

pi::InputRecord key_release(const ScanCode& s) {
  return key(s.virtual_key, s.scan_code, (s.extended ? pi::kKeyExtended : 0) | pi::kKeyUp);
}

// One axis of a scroll: the whole notches of remainder + amount, keeping the
// fraction. A non-finite amount sends nothing and keeps the remainder.
std::int32_t take_notches(double amount, double& remainder) {
  if (!std::isfinite(amount)) return 0;
  const double s = remainder + amount;
  // Truncation goes toward zero, so the remainder keeps the direction of travel: 0.5 + 0.75 sends
  // 1 and keeps 0.25, while -1.25 sends -1 and keeps -0.25.
  const double whole = std::trunc(s);
  const std::int32_t n = saturate_i32(whole);
  const bool in_range = whole >= static_cast<double>(INT32_MIN) && whole <= static_cast<double>(INT32_MAX);
  // After saturation the difference could be huge and would keep scrolling on later calls, so it
  // is dropped.
  remainder = in_range ? s - n : 0;
  return n;
}

struct ButtonFlags {
  std::uint8_t held_bit;
  std::uint32_t down;
  std::uint32_t up;
};

ButtonFlags button_flags(std::uint8_t button) {
  switch (button) {
    case 1: return {kHeldRight, pi::kMouseRightDown, pi::kMouseRightUp};
    case 2: return {kHeldMiddle, pi::kMouseMiddleDown, pi::kMouseMiddleUp};
    default: return {kHeldLeft, pi::kMouseLeftDown, pi::kMouseLeftUp};
  }
}

}  // namespace

MonitorTarget MonitorTarget::from_rect(const std::array<std::int32_t, 8>& r) {
  return MonitorTarget{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
}

std::array<std::int32_t, 8> MonitorTarget::to_rect() const {
  return {monitor_x, monitor_y, monitor_width, monitor_height, desktop_x, desktop_y, desktop_width, desktop_height};
}

void InputInjector::send_batch(std::span<const pi::InputRecord> records) {
  const pi::Delivery d = system_.send(records);
  // A short delivery is not retried, and the held state stays as the caller set it.
  if (d.sent == records.size()) return;
  // Once per process, whether or not debug records are shown the first time.
  if (KESTRUNE_FIRST_TIME_HERE()) {
    log::debug(kInjectorTarget, kShortDelivery,
               {{"sent", d.sent}, {"expected", records.size()}, {"error", d.error}});
  }
}

void InputInjector::send_pointer_absolute(double x, double y) {
  // NaN passes the clamp and converts to 0.
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  double px = 0;
  double py = 0;
  std::uint32_t flags = pi::kMouseMove | pi::kMouseAbsolute;
  // An empty desktop rectangle would mean dividing by zero, so it is treated like having no
  // target.
  if (target_ && target_->desktop_width > 0 && target_->desktop_height > 0) {
    const MonitorTarget& t = *target_;
    // The fraction becomes a desktop pixel, then a share of the whole desktop. For x = 0.5 on a
    // 1920-wide monitor at 1920, in a 3840-wide desktop starting at 0, that is (960 + 1920) / 3840
    // = 0.75 of the span.
    px = (x * t.monitor_width + t.monitor_x - t.desktop_x) / t.desktop_width * pi::kAbsoluteSpan;
    py = (y * t.monitor_height + t.monitor_y - t.desktop_y) / t.desktop_height * pi::kAbsoluteSpan;
    // Without this flag the system would map the coordinates to the primary display alone.
    flags |= pi::kMouseVirtualDesk;
  } else {
    px = x * pi::kAbsoluteSpan;
    py = y * pi::kAbsoluteSpan;
  }
  const pi::InputRecord r = mouse(rounded(px), rounded(py), 0, flags);
  send_batch({&r, 1});
}

void InputInjector::send_pointer_relative(double dx, double dy) {
  const pi::InputRecord r = mouse(rounded(dx), rounded(dy), 0, pi::kMouseMove);
  send_batch({&r, 1});
  if (!target_ || target_->monitor_width <= 0 || target_->monitor_height <= 0) return;
  const MonitorTarget& t = *target_;
  // Read back after the move instead of computed, because the system may scale relative motion by
  // its pointer speed settings.
  const auto at = system_.cursor_position();
  if (!at) return;
  // The far edge is the last pixel inside: a 1920-wide monitor at 1920 allows 1920 to 3839.
  const pi::CursorPoint kept{
      std::clamp(at->x, t.monitor_x, saturating_add(t.monitor_x, t.monitor_width - 1)),
      std::clamp(at->y, t.monitor_y, saturating_add(t.monitor_y, t.monitor_height - 1)),
  };
  if (kept != *at) system_.set_cursor_position(kept);
}

void InputInjector::send_button(std::uint8_t button, bool down) {
  const ButtonFlags b = button_flags(button);
  if (down) {
    held_buttons_ |= b.held_bit;
  } else {
    held_buttons_ &= static_cast<std::uint8_t>(~b.held_bit);
  }
  const pi::InputRecord r = mouse(0, 0, 0, down ? b.down : b.up);
  send_batch({&r, 1});
}

void InputInjector::send_scroll(double dx, double dy) {
  const std::int32_t h = take_notches(dx / kScrollUnitsPerNotch, scroll_remainder_x_);
  // The negative divisor turns positive-down into the wheel's positive-up: dy = 250 sends -2
  // notches and keeps -0.5.
  const std::int32_t v = take_notches(dy / -kScrollUnitsPerNotch, scroll_remainder_y_);
  pi::InputRecord records[2];
  std::size_t n = 0;
  if (v != 0) records[n++] = mouse(0, 0, wheel_data(v), pi::kMouseWheel);
  if (h != 0) records[n++] = mouse(0, 0, wheel_data(h), pi::kMouseHorizontalWheel);
  // Nothing goes out until a whole notch has built up on some axis.
  if (n != 0) send_batch({records, n});
}

void InputInjector::send_key(std::uint32_t code, bool down) {
  const auto s = key_to_scan_code(code);
  // Leaving before the bookkeeping keeps codes without a key out of held_keys_.
  if (!s) return;
  if (down) {
    // A repeated press is stored once but still sent each time, so auto-repeat gets through while
    // flush_held releases the key once.
    held_keys_.insert(code);
  } else {
    held_keys_.erase(code);
  }
  const pi::InputRecord r = key(s->virtual_key, s->scan_code, (s->extended ? pi::kKeyExtended : 0) | (down ? 0 : pi::kKeyUp));
  send_batch({&r, 1});
}

void InputInjector::send_char(char32_t c) {
  // Not a character: there are no UTF-16 units to send.
  if (c > kLastScalarValue) return;
  std::uint16_t units[2];
  std::size_t n = 0;
  if (c > 0xFFFF) {
    // Above 0xFFFF a surrogate pair is needed: U+1F600 gives 0xF600 >> 10 = 0x3D, so 0xD83D, and
    // its low ten bits 0x200 give 0xDC00 + 0x200 = 0xDE00.
    units[n++] = static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10));
    units[n++] = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
  } else {
    units[n++] = static_cast<std::uint16_t>(c);
  }
  // Room for a press and a release of each of two units; the unit travels in the scan field with
  // virtual key 0.
  pi::InputRecord records[4];
  for (std::size_t i = 0; i < n; ++i) {
    records[2 * i] = key(0, units[i], pi::kKeyUnicode);
    records[2 * i + 1] = key(0, units[i], pi::kKeyUnicode | pi::kKeyUp);
  }
  send_batch({records, 2 * n});
}

void InputInjector::flush_held() {
  const std::uint8_t buttons = held_buttons_;
  // Cleared before sending, so a second flush finds nothing to release. Scroll remainders and the
  // target are left alone.
  held_buttons_ = 0;
  // Left, right, middle.
  for (const std::uint8_t button : {0, 1, 2}) {
    const ButtonFlags b = button_flags(button);
    if ((buttons & b.held_bit) == 0) continue;
    const pi::InputRecord r = mouse(0, 0, 0, b.up);
    send_batch({&r, 1});
  }
  const std::set<std::uint32_t> keys = std::move(held_keys_);
  // A moved-from set has unspecified contents, so it is emptied explicitly.
  held_keys_.clear();
  for (const std::uint32_t code : keys) {
    const auto s = key_to_scan_code(code);
    if (!s) continue;
    const pi::InputRecord r = key_release(*s);
    send_batch({&r, 1});
  }
}

}  // namespace kestrune::core::input
