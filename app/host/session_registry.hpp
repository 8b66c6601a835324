#pragma once
// The process-wide table of incoming host sessions: the rights of each
// session (view only, no files), its game-mode flag and policy revision, and
// the notifier through which a change of the view-only right reaches the
// session's serve loop. Every host-side handler asks it first.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kRefusalEnded = "the session ended";
inline constexpr std::string_view kRefusalViewOnly = "view-only session";
inline constexpr std::string_view kRefusalGameMode = "game mode has no clipboard";

struct RegistryEntry {
  std::string peer;
  // Signalled whenever view_only is set; a signal nobody waits for is kept.
  std::shared_ptr<core::runtime::Notify> policy_changed;
  std::uint64_t since_ms = 0;
  std::uint64_t revision = 1;
  bool game_mode = false;
  bool view_only = false;
  bool no_files = false;
};

// A new entry as admission makes it: revision 1, game mode off, a new notifier.
RegistryEntry new_registry_entry(std::string peer, std::uint64_t since_ms, bool view_only, bool no_files);

enum class RemoveResult { Absent, LastOfPeer, PeerStillConnected };

// What the policy tick reads of one entry.
struct PolicySnapshot {
  bool view_only = false;
  std::uint64_t revision = 0;
};

class SessionRegistry {
 public:
  // Replaces any entry under the id.
  void insert(std::uint64_t sid, RegistryEntry entry);
  std::optional<RegistryEntry> get(std::uint64_t sid) const;
  bool contains(std::uint64_t sid) const;
  std::size_t size() const;

  // Under the lock: a changed value raises the revision (never past the
  // largest value); the notifier is signalled in every case. False when the
  // session has no entry.
  bool set_view_only(std::uint64_t sid, bool on);
  // The same, answering the revision as it stands when the lock is released.
  std::optional<std::uint64_t> set_view_only_revision(std::uint64_t sid, bool on);
  // The stream start's mark; false without an entry.
  bool set_game_mode(std::uint64_t sid, bool on);
  std::optional<PolicySnapshot> policy(std::uint64_t sid) const;

  // Peers are compared byte for byte.
  RemoveResult remove_session(std::uint64_t sid, std::string_view peer);

  // Runs `f` on the map under the lock (list_connections and friends).
  template <class F>
  auto with(F&& f) const {
    std::scoped_lock lock(mu_);
    return std::forward<F>(f)(entries_);
  }

 private:
  mutable std::mutex mu_;  // guards entries_; held for one map operation, never across a wait
  std::unordered_map<std::uint64_t, RegistryEntry> entries_;
};

// True when the entry exists and is not view-only.
bool session_may_control(const SessionRegistry& registry, std::uint64_t sid);
// True when the entry exists and neither view-only nor without files.
bool session_may_use_files(const SessionRegistry& registry, std::uint64_t sid);
// Why the session may not use the clipboard; none when it may.
std::optional<std::string> session_refusal(const SessionRegistry& registry, std::uint64_t sid);

}  // namespace kestrune::app::host
