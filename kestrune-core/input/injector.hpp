#pragma once
// A remote peer's keyboard and mouse played into this desktop: each
// operation becomes one batch of input records. The injector remembers what
// it pressed (so it can release everything at once), the part of a wheel
// notch not yet sent, and the monitor absolute positions refer to.
//
// Used by one owner at a time; it has no lock of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "platform/input.hpp"

namespace kestrune::core::input {

inline constexpr std::string_view kInjectorTarget = "kestrune_core::input::windows";
inline constexpr std::string_view kShortDelivery = "SendInput did not deliver the complete input batch";

// The monitor and the virtual desktop around it, in virtual-desktop pixels.
struct MonitorTarget {
  std::int32_t monitor_x = 0;
  std::int32_t monitor_y = 0;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  std::int32_t desktop_x = 0;
  std::int32_t desktop_y = 0;
  std::int32_t desktop_width = 0;
  std::int32_t desktop_height = 0;

  // The eight values in this order (the desktop helper's "rect").
  static MonitorTarget from_rect(const std::array<std::int32_t, 8>& rect);
  std::array<std::int32_t, 8> to_rect() const;
  friend bool operator==(const MonitorTarget&, const MonitorTarget&) = default;
};

// Held-button bits.
inline constexpr std::uint8_t kHeldLeft = 0x01;
inline constexpr std::uint8_t kHeldRight = 0x02;
inline constexpr std::uint8_t kHeldMiddle = 0x04;

class InputInjector {
 public:
  explicit InputInjector(platform::input::InputSystem& system) : system_(system) {}

  void set_target(std::optional<MonitorTarget> target) { target_ = target; }
  // x, y from 0 to 1 across the target monitor (the primary display without one).
  void send_pointer_absolute(double x, double y);
  // Pixels; then kept on the target monitor.
  void send_pointer_relative(double dx, double dy);
  // 1 right, 2 middle, anything else left.
  void send_button(std::uint8_t button, bool down);
  // Hundredths of a notch; positive dy scrolls down.
  void send_scroll(double dx, double dy);
  // A Linux input event key code; codes without a key are ignored.
  void send_key(std::uint32_t code, bool down);
  // One Unicode scalar value, typed as itself.
  void send_char(char32_t c);
  // Releases every held button and key.
  void flush_held();

  const std::set<std::uint32_t>& held_keys() const { return held_keys_; }
  std::uint8_t held_buttons() const { return held_buttons_; }
  double horizontal_remainder() const { return scroll_remainder_x_; }
  double vertical_remainder() const { return scroll_remainder_y_; }
  const std::optional<MonitorTarget>& target() const { return target_; }

 private:
  void send_batch(std::span<const platform::input::InputRecord> records);

  platform::input::InputSystem& system_;
  std::set<std::uint32_t> held_keys_;
  double scroll_remainder_x_ = 0;
  double scroll_remainder_y_ = 0;  // already sign-inverted
  std::optional<MonitorTarget> target_;
  std::uint8_t held_buttons_ = 0;
};

}  // namespace kestrune::core::input
