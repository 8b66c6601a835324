#pragma once
// Log lines that can repeat quickly pass a rate limit: the first `burst`
// lines for a key go out, later ones only once the interval has gone by
// since the first of them (then a new window opens). The text stays exact;
// only repeats are dropped, and the first line of a new window comes after
// one summary line with the count of those held back in the windows before.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrune-core/log/log.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::log {

// Says which text a summary line stands for and how many of its lines were held back.
inline constexpr std::string_view kSuppressedLog = "repeated log lines suppressed";

class RateLimit {
 public:
  explicit RateLimit(std::chrono::nanoseconds interval, std::size_t burst = 1) : interval_(interval), burst_(burst) {}

  struct Pass {
    bool out = false;
    // Lines of the key held back since the last line that went out; set on
    // the line that goes out next, for its summary.
    std::uint64_t suppressed = 0;
  };
  // Whether a line for `key` may go out at `now` (it then counts as out).
  Pass pass(std::string_view key, platform::MonoTime now);
  bool allow(std::string_view key, platform::MonoTime now) { return pass(key, now).out; }

 private:
  struct Window {
    platform::MonoTime start;
    std::size_t out = 0;
    std::uint64_t suppressed = 0;
  };
  const std::chrono::nanoseconds interval_;
  const std::size_t burst_;
  std::mutex mu_;  // guards windows_; never held while a line is written
  std::unordered_map<std::string, Window> windows_;
};

// A warning that an outside sender can trigger, through `limit`, keyed by
// its text: the summary line (at WARN, kSuppressedLog with the fields
// `message` and `suppressed`) when lines were held back, then the warning
// itself; both are written as outside-triggered lines (write_outside).
void warn_limited(RateLimit& limit, std::string_view target, std::string_view message, Fields fields,
                  platform::MonoTime now);

}  // namespace kestrune::core::log
