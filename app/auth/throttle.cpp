/*
 * Maps peer labels to keys and runs windowed counters over them: a recording call takes one
 * table's mutex, restarts a window that has run out, counts, and tells whether a limit was
 * reached. No method holds two of the locks at once, so there is no lock order to keep. A true
 * from global_failure must be acted on, because that call has already restarted both the count and
 * the cooldown. The free functions at the end forward to one process-wide instance.
 */
#include "app/auth/throttle.hpp"

#include <boost/asio/ip/address.hpp>

#include <limits>

#include "kestrune-core/log/log.hpp"

namespace kestrune::app::auth {

namespace {

namespace ip = boost::asio::ip;
using std::chrono::nanoseconds;

// The five-character cap keeps the sum below 100000, so it cannot overflow; "65535" passes,
// "65536" and an empty text do not.
bool valid_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Later minus earlier, never negative.
nanoseconds elapsed(platform::MonoTime earlier, platform::MonoTime later) {
  return later > earlier ? std::chrono::duration_cast<nanoseconds>(later - earlier) : nanoseconds::zero();
}

}  // namespace

std::string throttle_key(std::string_view label) {
  const auto colon = label.rfind(':');
  if (colon != std::string_view::npos && valid_port(label.substr(colon + 1))) {
    const auto host = label.substr(0, colon);
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      const std::string inner(host.substr(1, host.size() - 2));
      // A scope id is not part of a plain socket address label.
      if (inner.find('%') == std::string::npos) {
        const auto v6 = ip::make_address_v6(inner, ec);
        if (!ec) return v6.to_string();
      }
    } else if (host.find(':') == std::string_view::npos) {
      const auto v4 = ip::make_address_v4(std::string(host), ec);
      if (!ec) return v4.to_string();
    }
  }
  return std::string(label);
}

std::optional<nanoseconds> AuthThrottle::check(std::string_view label) {
  const auto key = throttle_key(label);
  std::lock_guard lock(peers_mu_);
  const auto now = clock_->now();
  const auto it = peers_.find(key);
  // An entry at the threshold stays in the map after its lock-out ends; record_failure starts it
  // over on the next wrong guess.
  if (it == peers_.end() || it->second.failures < kPeerLockThreshold) return std::nullopt;
  const auto since = elapsed(it->second.last_failure, now);
  if (since >= kPeerLockOut) return std::nullopt;
  const auto left = std::chrono::duration_cast<nanoseconds>(kPeerLockOut) - since;
  if (left <= nanoseconds::zero()) return std::nullopt;
  return left;
}

bool AuthThrottle::record_failure(std::string_view label) {
  auto key = throttle_key(label);
  std::lock_guard lock(peers_mu_);
  const auto now = clock_->now();
  auto [it, inserted] = peers_.try_emplace(std::move(key), ThrottleEntry{now, 0});
  auto& entry = it->second;
  const auto since = elapsed(entry.last_failure, now);
  // A served lock-out starts over: after five failures at second 0, one at second 300 counts as 1.
  // Below the threshold only more than 600 quiet seconds do so: four failures at second 0 and one
  // at second 500 lock the peer.
  if (since > kPeerQuietReset || (entry.failures >= kPeerLockThreshold && since >= kPeerLockOut)) {
    entry.failures = 0;
  }
  // Stops at the maximum, since wrapping to 0 would lift the lock.
  if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
  // Moved on while locked too, so a failure recorded during a lock-out makes its 300 seconds begin
  // again.
  entry.last_failure = now;
  const bool locked = entry.failures >= kPeerLockThreshold;
  if (locked) core::log::warn_outside(kThrottleLogTarget, kPeerLockedOutLog, {{"failures", entry.failures}});
  return locked;
}

void AuthThrottle::clear(std::string_view label) {
  const auto key = throttle_key(label);
  std::lock_guard lock(peers_mu_);
  peers_.erase(key);
}

bool AuthThrottle::global_failure() {
  std::lock_guard lock(global_mu_);
  const auto now = clock_->now();
  if (!global_) global_ = GlobalGuessWindow{now, 0, std::nullopt};
  auto& w = *global_;
  if (elapsed(w.window_start, now) > kGlobalWindow) {
    w.count = 0;
    w.window_start = now;
  }
  ++w.count;
  if (w.count < kGlobalLimit) return false;
  // The batch is used up whether or not the password is replaced.
  w.count = 0;
  w.window_start = now;
  // The cooldown outlives window restarts. If 20 failures at second 0 rotate, the 20th of a new
  // batch at second 30 answers false, and another 20 are needed before the next try.
  if (!w.last_rotation || elapsed(*w.last_rotation, now) >= kRotationCooldown) {
    w.last_rotation = now;
    core::log::warn(kThrottleLogTarget, kGlobalRotateLog);
    return true;
  }
  core::log::warn(kThrottleLogTarget, kGlobalSuppressedLog);
  return false;
}

bool AuthThrottle::permanent_failure() {
  {
    std::lock_guard lock(permanent_mu_);
    const auto now = clock_->now();
    if (!permanent_) permanent_ = PermanentPasswordWindow{now, 0, std::nullopt};
    auto& w = *permanent_;
    // Failures while the password is off are not counted and do not lengthen the off time.
    if (w.off_until && now < *w.off_until) return false;
    // An off_until still set here has passed. This failure then opens a fresh window as its first,
    // hence a count of 1.
    if (elapsed(w.window_start, now) > kPermanentWindow || w.off_until) {
      w.window_start = now;
      w.off_until.reset();
      w.count = 1;
      return false;
    }
    ++w.count;
    if (w.count < kPermanentLimit) return false;
    w.off_until = now + kPermanentOffTime;
  }
  core::log::warn(kThrottleLogTarget, kPermanentOffLog);
  return true;
}

bool AuthThrottle::permanent_password_off() {
  std::lock_guard lock(permanent_mu_);
  const auto now = clock_->now();
  // Opens the window when there is none, so its 600 seconds can begin with this query instead of a
  // failure.
  if (!permanent_) permanent_ = PermanentPasswordWindow{now, 0, std::nullopt};
  return permanent_->off_until && now < *permanent_->off_until;
}

std::optional<std::uint32_t> AuthThrottle::failures_of(std::string_view label) {
  const auto key = throttle_key(label);
  std::lock_guard lock(peers_mu_);
  const auto it = peers_.find(key);
  if (it == peers_.end()) return std::nullopt;
  return it->second.failures;
}

void AuthThrottle::reset() {
  {
    std::lock_guard lock(peers_mu_);
    peers_.clear();
  }
  {
    std::lock_guard lock(global_mu_);
    global_.reset();
  }
  std::lock_guard lock(permanent_mu_);
  permanent_.reset();
}

AuthThrottle& auth_throttle() {
  static AuthThrottle tables(platform::system_clock());
  return tables;
}

std::optional<nanoseconds> throttle_check(std::string_view peer_label) { return auth_throttle().check(peer_label); }
bool throttle_record_failure(std::string_view peer_label) { return auth_throttle().record_failure(peer_label); }
void throttle_clear(std::string_view peer_label) { auth_throttle().clear(peer_label); }
bool throttle_global_failure() { return auth_throttle().global_failure(); }
bool throttle_permanent_failure() { return auth_throttle().permanent_failure(); }
bool permanent_password_off() { return auth_throttle().permanent_password_off(); }

}  // namespace kestrune::app::auth
