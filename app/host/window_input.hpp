#pragma once
// Input for the one window a stream captures: messages posted to that window
// alone, whether or not it has the focus, with the pointer position, the
// buttons and the keys it pressed kept so they can all be released when
// control is lost, the captured window changes, or the target goes away.

#include <cstdint>
#include <memory>
#include <set>

#include "platform/window_input.hpp"

namespace kestrune::app::host {

// Half away from zero, saturating at the 32-bit limits; not a number is 0.
std::int32_t to_i32(double v);

class WindowTarget {
 public:
  // Nothing when the handle is 0 or names no window.
  static std::unique_ptr<WindowTarget> open(platform::window_input::WindowSystem& system, std::uint64_t window);
  // Releases what it holds while its window exists.
  ~WindowTarget();
  WindowTarget(const WindowTarget&) = delete;
  WindowTarget& operator=(const WindowTarget&) = delete;

  bool is_alive() const;
  std::uint64_t window() const { return window_; }

  // Fractions of the client area, 0 to 1.
  void move_to(double x, double y);
  // Pixels.
  void move_by(double dx, double dy);
  // 1 right, 2 middle, anything else left.
  void button(std::uint8_t button, bool down);
  // Hundredths of a notch; positive dy scrolls down.
  void scroll(double dx, double dy);
  // A Linux input event key code.
  void key(std::uint32_t code, bool down);
  void character(char32_t c);
  // Every held button (left, right, middle), then every held key.
  void release_all();
  // release_all while the window exists.
  void release_held();

  const std::set<std::uint32_t>& held_keys() const { return held_keys_; }
  std::uint32_t buttons() const { return buttons_; }
  std::int32_t x() const { return x_; }
  std::int32_t y() const { return y_; }
  double scroll_h() const { return scroll_h_; }
  double scroll_v() const { return scroll_v_; }

 private:
  WindowTarget(platform::window_input::WindowSystem& system, std::uint64_t window) : system_(system), window_(window) {}
  void post(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, std::uint32_t code = 0);
  std::int64_t position() const;
  void post_key_up(std::uint32_t code);

  platform::window_input::WindowSystem& system_;
  std::uint64_t window_ = 0;
  std::set<std::uint32_t> held_keys_;
  double scroll_h_ = 0;
  double scroll_v_ = 0;
  std::int32_t x_ = 0;
  std::int32_t y_ = 0;
  std::uint32_t buttons_ = 0;
};

}  // namespace kestrune::app::host
