/*
 * Counts lines per key in time windows under a lock, which pass releases before warn_limited
 * writes anything.
 */
#include "kestrune-core/log/rate_limit.hpp"

#include <utility>

namespace kestrune::core::log {

RateLimit::Pass RateLimit::pass(std::string_view key, platform::MonoTime now) {
  std::scoped_lock lock(mu_);
  auto [it, first] = windows_.try_emplace(std::string(key), Window{.start = now, .out = 0});
  Window& w = it->second;
  if (!first && now - w.start >= interval_) {
    // The suppressed count survives the reset. With burst 1 and a 10 s interval, lines at 0, 3 and
    // 6 s give one out and two held; the line at 10 s reports 2.
    w.start = now;
    w.out = 0;
  }
  if (w.out >= burst_) {
    ++w.suppressed;
    return Pass{};
  }
  ++w.out;
  return Pass{.out = true, .suppressed = std::exchange(w.suppressed, 0)};
}

void warn_limited(RateLimit& limit, std::string_view target, std::string_view message, Fields fields,
                  platform::MonoTime now) {
  const auto pass = limit.pass(message, now);
  if (!pass.out) return;
  if (pass.suppressed > 0) {
    warn_outside(target, kSuppressedLog, {{"message", message}, {"suppressed", pass.suppressed}});
  }
  warn_outside(target, message, fields);
}

}  // namespace kestrune::core::log
