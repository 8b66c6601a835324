/*
 * Turns pointer, wheel, button, key and character input into messages posted to a single window.
 * The target keeps its own pointer position, button mask and set of held keys, and updates them
 * before it posts, so each message shows the state after the event. Moves set the position that
 * later button messages carry. Releasing walks the same mask and set to send the matching up
 * messages, and the destructor does so too while the window exists.
 */
#include "app/host/window_input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrune-core/input/key_tables.hpp"

namespace kestrune::app::host {

namespace wi = platform::window_input;

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{a} + b, kMin, kMax));
}

// x in the low 16 bits, y in the high 16 bits.
std::int64_t pack(std::int32_t x, std::int32_t y) {
  // The mask keeps the low 16 bits of a negative coordinate, so x = -1, y = 2 packs to 0x2FFFF and
  // the sign of x does not spill into y.
  return static_cast<std::int64_t>((static_cast<std::uint32_t>(y) & 0xFFFF) << 16 |
                                   (static_cast<std::uint32_t>(x) & 0xFFFF));
}

struct ButtonMessages {
  std::uint32_t down;
  std::uint32_t up;
  std::uint32_t flag;
};

ButtonMessages button_messages(std::uint8_t button) {
  if (button == 1) return {wi::kRightDown, wi::kRightUp, wi::kFlagRight};
  if (button == 2) return {wi::kMiddleDown, wi::kMiddleUp, wi::kFlagMiddle};
  return {wi::kLeftDown, wi::kLeftUp, wi::kFlagLeft};
}

std::int64_t key_lparam(const core::input::ScanCode& s, bool down) {
  // Repeat count 1, the scan code from bit 16, the extended flag in bit 24. Scan code 0x1E gives
  // 0x001E0001 when pressed and 0xC01E0001 when released, the top two bits marking a key that was
  // down and is going up.
  std::uint32_t l = 1 | (std::uint32_t{s.scan_code} & 0xFF) << 16 | (s.extended ? 1u << 24 : 0u);
  if (!down) l |= 0xC0000000u;
  return static_cast<std::int64_t>(l);
}

// Whole notches out of the accumulator, which keeps the fraction.
std::int32_t take_notches(double& acc, double amount) {
  if (!std::isfinite(amount)) return 0;
  acc += amount;
  const double whole = std::trunc(acc);
  // Finite amounts can still add up to infinity. The negated test catches that as well as a count
  // too large for the cast, and resetting keeps the accumulator from staying stuck there.
  if (!(whole >= static_cast<double>(kMin) && whole <= static_cast<double>(kMax))) {
    acc = 0;
    return 0;
  }
  acc -= whole;
  return static_cast<std::int32_t>(whole);
}

std::uint64_t wheel_wparam(std::int32_t notches, std::uint32_t buttons) {
  // Clamped before narrowing, since a large count would otherwise wrap and could scroll the other
  // way.
  const std::int64_t delta = std::clamp<std::int64_t>(std::int64_t{notches} * wi::kWheelDelta, -32768, 32767);
  return (static_cast<std::uint64_t>(static_cast<std::uint16_t>(delta)) << 16) | (buttons & 0xFFFF);
}

}  // namespace

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined.
  if (r <= static_cast<double>(kMin)) return kMin;
  if (r >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::int32_t>(r);
}

std::unique_ptr<WindowTarget> WindowTarget::open(wi::WindowSystem& system, std::uint64_t window) {
  if (window == 0 || !system.is_window(window)) return nullptr;
  // The constructor is private, so make_unique cannot reach it. The target keeps a reference to
  // the system and uses it in its destructor, so the system must outlive it.
  return std::unique_ptr<WindowTarget>(new WindowTarget(system, window));
}

WindowTarget::~WindowTarget() { release_held(); }

bool WindowTarget::is_alive() const { return system_.is_window(window_); }

void WindowTarget::post(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam, std::uint32_t code) {
  system_.post(window_, wi::Message{message, wparam, lparam, code});
}

std::int64_t WindowTarget::position() const { return pack(x_, y_); }

void WindowTarget::move_to(double x, double y) {
  const wi::ClientArea area = system_.client_area(window_).value_or(wi::ClientArea{});
  // The last pixel is width - 1: in an area 800 wide, 1.0 maps to 799 and 0.5 to 400.
  const double w = std::max(std::max(area.width, 1) - 1, 0);
  const double h = std::max(std::max(area.height, 1) - 1, 0);
  // NaN fails both comparisons of the clamp and converts to 0 below.
  x_ = to_i32(std::clamp(x, 0.0, 1.0) * w);
  y_ = to_i32(std::clamp(y, 0.0, 1.0) * h);
  post(wi::kMouseMove, buttons_, position());
}

void WindowTarget::move_by(double dx, double dy) {
  const auto area = system_.client_area(window_);
  if (!area) {
    x_ = 0;
    y_ = 0;
  } else {
    // The saturated sum cannot wrap past the clamp: 790 + 50 in a width of 800 stops at 799. An
    // empty area is handled apart because clamp needs its upper bound not below its lower one.
    const std::int32_t ny = saturating_add(y_, to_i32(dy));
    y_ = area->height > 0 ? std::clamp(ny, 0, area->height - 1) : 0;
    const std::int32_t nx = saturating_add(x_, to_i32(dx));
    x_ = area->width > 0 ? std::clamp(nx, 0, area->width - 1) : 0;
  }
  post(wi::kMouseMove, buttons_, position());
}

void WindowTarget::button(std::uint8_t button, bool down) {
  const ButtonMessages b = button_messages(button);
  if (down) {
    buttons_ |= b.flag;
  } else {
    buttons_ &= ~b.flag;
  }
  post(down ? b.down : b.up, buttons_, position());
}

void WindowTarget::scroll(double dx, double dy) {
  const std::int32_t h = take_notches(scroll_h_, dx / 100.0);
  // The sign flips because a positive dy scrolls down while a positive wheel delta means up. A dy
  // of 150 gives -1.5: one notch down now, -0.5 kept for the next call.
  const std::int32_t v = take_notches(scroll_v_, dy / -100.0);
  const wi::Point screen = system_.client_to_screen(window_, {x_, y_}).value_or(wi::Point{x_, y_});
  const std::int64_t at = pack(screen.x, screen.y);
  if (v != 0) post(wi::kMouseWheel, wheel_wparam(v, buttons_), at);
  if (h != 0) post(wi::kMouseHWheel, wheel_wparam(h, buttons_), at);
}

void WindowTarget::key(std::uint32_t code, bool down) {
  const auto vk = core::input::key_to_virtual_key(code);
  if (!vk) return;
  // Recorded before the scan code is looked up, so a key without one is held yet posts nothing,
  // here or on release. Repeated downs post each time but are held once.
  if (down) {
    held_keys_.insert(code);
  } else {
    held_keys_.erase(code);
  }
  const auto scan = core::input::key_to_scan_code(code);
  if (!scan) return;
  post(down ? wi::kKeyDown : wi::kKeyUp, *vk, key_lparam(*scan, down), code);
}

void WindowTarget::post_key_up(std::uint32_t code) {
  const auto vk = core::input::key_to_virtual_key(code);
  const auto scan = core::input::key_to_scan_code(code);
  if (!vk || !scan) return;
  post(wi::kKeyUp, *vk, key_lparam(*scan, false), code);
}

void WindowTarget::character(char32_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  if (cp > 0xFFFF) {
    // Beyond 16 bits the character goes out as a surrogate pair, high half first: 0x1F600 becomes
    // 0xD83D, then 0xDE00.
    const std::uint32_t v = cp - 0x10000;
    post(wi::kChar, 0xD800 + ((v >> 10) & 0x3FF), 1, cp);
    post(wi::kChar, 0xDC00 + (v & 0x3FF), 1, cp);
  } else {
    post(wi::kChar, cp, 1, cp);
  }
}

void WindowTarget::release_all() {
  for (const ButtonMessages b : {button_messages(0), button_messages(1), button_messages(2)}) {
    if (!(buttons_ & b.flag)) continue;
    buttons_ &= ~b.flag;
    post(b.up, buttons_, position());
  }
  // post_key_up leaves held_keys_ alone; calling key() here would erase from the set while it is
  // being walked.
  for (const std::uint32_t code : held_keys_) post_key_up(code);
  held_keys_.clear();
}

void WindowTarget::release_held() {
  if (is_alive()) release_all();
}

}  // namespace kestrune::app::host
