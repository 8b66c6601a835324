/*
 * Works out a reconnect wait from two parts: a base delay that doubles up to a ceiling, and an
 * extra of less than a quarter of it, drawn from the low digits of the wall clock. Nothing here
 * holds state; the base is kept by Backoff, so jitter does not build up in it.
 */
#include "app/account/link_backoff.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/fatal.hpp"

namespace kestrune::app::account::link {

double jitter_factor(platform::WallTime wall) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  if (since.count() < 0) return 0.0;
  const std::int64_t sub_second = since.count() % 1'000'000'000;
  // A reading that ends in 600 ns gives 600 / 4000 = 0.15, which lengthens a 2 s delay by 300 ms.
  return static_cast<double>(sub_second % 1000) / 4000.0;
}

std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds delay, platform::WallTime wall) {
  const double f = jitter_factor(wall);
  const double seconds = std::chrono::duration<double>(delay).count();
  const double extra_ns = std::round(seconds * f * 1e9);
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // 2^63 is exactly representable; anything at or past it cannot be added.
  if (!(extra_ns < 9223372036854775808.0)) fatal("overflow when adding durations");
  const auto extra = static_cast<std::int64_t>(extra_ns);
  // Compares with the room that is left, since adding first would already be signed overflow.
  if (extra > 0 && delay.count() > max - extra) fatal("overflow when adding durations");
  return delay + std::chrono::nanoseconds(extra);
}

std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds delay, const platform::Clock& clock) {
  return with_jitter(delay, clock.wall_now());
}

// From 1 s the steps are 2, 4, 8, 16 and then 30 s, because 16 s is past half the ceiling.
std::chrono::nanoseconds doubled_backoff(std::chrono::nanoseconds backoff) {
  // Halving the ceiling first keeps the doubling itself from overflowing.
  if (backoff >= kMaxBackoff / 2) return kMaxBackoff;
  const auto doubled = backoff * 2;
  return doubled > kMaxBackoff ? kMaxBackoff : doubled;
}

}  // namespace kestrune::app::account::link
