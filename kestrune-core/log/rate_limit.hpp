#pragma once
// Log lines that can repeat quickly pass a rate limit: the first `burst`
// lines for a key go out, later ones only once the interval has gone by
// since the first of them (then a new window opens). The text stays exact;
// only repeats are dropped.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.hpp"

namespace kestrune::core::log {

class RateLimit {
 public:
  explicit RateLimit(std::chrono::nanoseconds interval, std::size_t burst = 1) : interval_(interval), burst_(burst) {}

  // True when a line for `key` may go out at `now` (and counts it as out).
  bool allow(std::string_view key, platform::MonoTime now);

 private:
  struct Window {
    platform::MonoTime start;
    std::size_t out = 0;
  };
  const std::chrono::nanoseconds interval_;
  const std::size_t burst_;
  std::mutex mu_;  // guards windows_; never held while a line is written
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace kestrune::core::log
