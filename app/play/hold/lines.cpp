/*
 * Formats the newline-ended commands for the viewer program and derives the waiting times for lost
 * video packets from the smoothed round trip. The two meet in tell_round_trip, which turns a
 * budget into the viewer's delay target. The only state is the last target told, which the caller
 * keeps.
 */
#include "app/play/hold/lines.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/base64.hpp"

namespace kestrune::app::play::hold {

namespace {
// snprintf returns the length it wanted, not what fitted, so the copy is capped at 95 characters;
// an encoding error gives an empty string.
std::string printed(const char* format, auto... values) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, format, values...);
  return std::string(buf, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1) : 0);
}
}  // namespace

std::string rtt_line(double rtt_ms) { return printed("rtt %.1f\n", rtt_ms); }

std::uint32_t whole_micros(float ms) {
  const float us = ms * 1000.0f;
  if (!(us > 0.0f)) return 0;  // negative or not a number
  // As a float this constant is 4294967296, so whatever passes the test fits the cast.
  if (us >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(us);
}

std::string maxdelay_line(float target_ms) { return "maxdelay " + std::to_string(whole_micros(target_ms)) + "\n"; }

std::string hold_line() { return "hold 300\n"; }

std::string cursor_line(float x, float y) {
  return printed("cursor %.5f %.5f\n", static_cast<double>(x), static_cast<double>(y));
}

std::string cursorimg_line(const core::service::wire::CursorShape& s) {
  return "cursorimg " + std::to_string(s.w) + " " + std::to_string(s.h) + " " + std::to_string(s.hot_x) + " " +
         std::to_string(s.hot_y) + " " + to_base64(s.rgba_png) + "\n";
}

std::string cursorhide_line() { return "cursorhide\n"; }

DelayBudget delay_budget(float srtt) {
  DelayBudget b;
  b.nack_ms = std::max(1.2f * srtt + 20.0f, 40.0f);
  if (srtt <= 0.0f) {
    b.expire_ms = 300.0f;
  } else {
    // A round trip of 40 ms gives a NACK time of 68 ms and expiry at 68 + 60 + 20 = 148 ms.
    b.expire_ms = std::min(std::max(b.nack_ms + 1.5f * srtt + 20.0f, 60.0f), 500.0f);
  }
  return b;
}

void tell_round_trip(RendererInput* input, double rtt_ms, float srtt_ms, float& last_maxdelay_ms) {
  const float target = delay_budget(srtt_ms).expire_ms + 20.0f;
  std::string text = rtt_line(rtt_ms);
  // Compared with the last target told, so small drifts add up: after 168 ms the change must
  // exceed 30.2 ms.
  const bool moved = std::fabs(target - last_maxdelay_ms) > 0.15f * last_maxdelay_ms + 5.0f;
  if (moved) text += maxdelay_line(target);
  write_lines(input, text);
  if (moved) last_maxdelay_ms = target;
}

}  // namespace kestrune::app::play::hold
