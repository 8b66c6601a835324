#pragma once
// Whether the account vouches for a connecting peer's key: the server's
// verdict, kept a day so a server that does not answer still lets known
// peers in.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/api/call.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::trust {

inline constexpr std::string_view kTrustTarget = "kestrune_app::account::trust";
inline constexpr std::string_view kNoAnswerLog = "account: the server did not answer the trust check";
inline constexpr std::string_view kTrustPath = "/v1/trust/";
// A verdict is asked again after this many whole seconds.
inline constexpr std::int64_t kFreshSeconds = 59;
// A verdict stands in for an unanswered check up to this many whole seconds.
inline constexpr std::int64_t kKeepSeconds = 86'399;
inline constexpr std::chrono::seconds kCheckLimit{5};

struct Stranger {
  friend bool operator==(const Stranger&, const Stranger&) = default;
};
struct Account {
  friend bool operator==(const Account&, const Account&) = default;
};
struct Member {
  bool view_only = true;
  bool full = false;
  friend bool operator==(const Member&, const Member&) = default;
};
using TrustVerdict = std::variant<Stranger, Account, Member>;

// "Stranger", "Account" or "Member { view_only: B, full: B }".
std::string debug_form(const TrustVerdict& verdict);

// The verdict an answer body gives.
TrustVerdict parse_verdict(const core::json::Value& body);

// What one check of the server came to.
struct Unauthorized {};
struct NoAnswer {};
using Answer = std::variant<TrustVerdict, Unauthorized, NoAnswer>;
Answer read_answer(const Result<core::json::Value, api::ApiError>& result);

// 64 lower-case hex digits.
std::string key_hex(const core::crypto::X25519Key& key);

// The verdicts of one session's token; a new token empties it. Not locked:
// the owner holds `mu` around every use.
class TrustCache {
 public:
  void set_owner(const std::string& token);
  void bind(const std::string& token) { set_owner(token); }
  // The verdict while its age is at most 59 whole seconds.
  std::optional<TrustVerdict> fresh(const std::string& key, platform::MonoTime now) const;
  // Entries older than a day go first.
  void insert(const std::string& key, TrustVerdict verdict, platform::MonoTime now);
  // The stored verdict while its age is at most 86,399 whole seconds, else Stranger.
  TrustVerdict stale(const std::string& key, platform::MonoTime now) const;
  TrustVerdict fallback(const std::string& key, platform::MonoTime now) const { return stale(key, now); }
  std::size_t size() const { return entries_.size(); }

  std::mutex mu;

 private:
  struct Entry {
    TrustVerdict verdict;
    platform::MonoTime at;
  };
  std::optional<std::string> owner_;
  std::map<std::string, Entry> entries_;
};

// The managed cache, else the process's.
TrustCache& cache(const shell::AppHandle& app);

// Whole seconds from `then` to `now`, 0 when `then` lies ahead.
std::int64_t age_seconds(platform::MonoTime then, platform::MonoTime now);

core::runtime::Task<TrustVerdict> check_peer(shell::AppHandle app, core::crypto::X25519Key peer_key);

}  // namespace kestrune::app::account::trust

namespace kestrune::app::state {
template <>
struct ManagedName<account::trust::TrustCache> {
  static constexpr std::string_view value = "kestrune_app::account::trust::TrustCache";
};
}  // namespace kestrune::app::state
