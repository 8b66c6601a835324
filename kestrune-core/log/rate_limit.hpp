#pragma once
// Log lines that can repeat quickly pass a rate limit: the first line for a
// key goes out, later ones only once the interval has gone by since the last
// one that went out. The text stays exact; only repeats are dropped.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.hpp"

namespace kestrune::core::log {

class RateLimit {
 public:
  explicit RateLimit(std::chrono::nanoseconds interval) : interval_(interval) {}

  // True when a line for `key` may go out at `now` (and counts it as out).
  bool allow(std::string_view key, platform::MonoTime now);

 private:
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;  // guards last_; never held while a line is written
  std::unordered_map<std::string, platform::MonoTime> last_;
};

}  // namespace kestrune::core::log
