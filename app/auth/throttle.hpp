#pragma once
// Wrong-guess counters of the host's password proof: a per-peer lock-out, a
// global limit that replaces the one-time password, and a limit that switches
// the permanent connect password off for a while. Memory only; each table has
// its own lock and reads the clock once per operation, under that lock.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/clock.hpp"

namespace kestrune::app::auth {

inline constexpr std::string_view kThrottleLogTarget = "kestrune_app::auth::throttle";
inline constexpr std::string_view kPeerLockedOutLog = "auth throttle: peer locked out";
inline constexpr std::string_view kGlobalRotateLog =
    "auth throttle: global wrong-guess limit — rotating one-time password";
inline constexpr std::string_view kGlobalSuppressedLog =
    "auth throttle: global wrong-guess limit reached but rotation suppressed (cooldown active — C9 protection); "
    "attacker batch consumed, OTP unchanged";
inline constexpr std::string_view kPermanentOffLog =
    "auth throttle: too many wrong passwords — the permanent connect password is off for 15 min";

inline constexpr std::uint32_t kPeerLockThreshold = 5;
inline constexpr std::chrono::seconds kPeerLockOut{300};
inline constexpr std::chrono::seconds kPeerQuietReset{600};
inline constexpr std::chrono::seconds kGlobalWindow{600};
inline constexpr std::uint32_t kGlobalLimit = 20;
inline constexpr std::chrono::seconds kRotationCooldown{60};
inline constexpr std::chrono::seconds kPermanentWindow{600};
inline constexpr std::uint32_t kPermanentLimit = 30;
inline constexpr std::chrono::seconds kPermanentOffTime{900};

// The key of a peer label: a whole "ip:port" or "[ipv6]:port" gives the
// address alone in canonical form, so a new source port shares the entry.
std::string throttle_key(std::string_view peer_label);

struct ThrottleEntry {
  platform::MonoTime last_failure{};
  std::uint32_t failures = 0;
};

// The three tables over one clock. The process has one (auth_throttle());
// tests make their own over a manual clock.
class AuthThrottle {
 public:
  explicit AuthThrottle(platform::Clock& clock) : clock_(&clock) {}
  AuthThrottle(const AuthThrottle&) = delete;
  AuthThrottle& operator=(const AuthThrottle&) = delete;

  // Empty when the peer may try; otherwise the time left of its lock-out.
  std::optional<std::chrono::nanoseconds> check(std::string_view peer_label);
  // Counts one wrong guess; true when the peer is locked out from now on.
  bool record_failure(std::string_view peer_label);
  void clear(std::string_view peer_label);
  // True when the caller is to replace the one-time password now.
  bool global_failure();
  // True when this very call switched the permanent connect password off.
  bool permanent_failure();
  bool permanent_password_off();

  // For tests: the count of a peer's entry, empty when it has none.
  std::optional<std::uint32_t> failures_of(std::string_view peer_label);
  // For tests sharing the process's tables: every table as at start.
  void reset();

 private:
  struct GlobalGuessWindow {
    platform::MonoTime window_start;
    std::uint32_t count = 0;
    std::optional<platform::MonoTime> last_rotation;
  };
  struct PermanentPasswordWindow {
    platform::MonoTime window_start;
    std::uint32_t count = 0;
    std::optional<platform::MonoTime> off_until;
  };

  platform::Clock* clock_;
  std::mutex peers_mu_;
  std::unordered_map<std::string, ThrottleEntry> peers_;
  std::mutex global_mu_;
  std::optional<GlobalGuessWindow> global_;
  std::mutex permanent_mu_;
  std::optional<PermanentPasswordWindow> permanent_;
};

// The process's tables, on the system clock.
AuthThrottle& auth_throttle();

std::optional<std::chrono::nanoseconds> throttle_check(std::string_view peer_label);
bool throttle_record_failure(std::string_view peer_label);
void throttle_clear(std::string_view peer_label);
bool throttle_global_failure();
bool throttle_permanent_failure();
bool permanent_password_off();

}  // namespace kestrune::app::auth
