/*
 * Keeps the sessions by sid under one mutex and derives from each entry what its session may do.
 * get and policy return copies, while the free functions judge the entry inside with. Changing
 * view-only raises the entry's revision and signals its Notify, so a waiter can compare snapshots.
 * A sid without an entry is refused control and files.
 */
#include "app/host/session_registry.hpp"

#include <limits>
#include <utility>

namespace kestrune::app::host {

RegistryEntry new_registry_entry(std::string peer, std::uint64_t since_ms, bool view_only, bool no_files) {
  RegistryEntry e;
  e.peer = std::move(peer);
  // Copies of the entry share this Notify, so a signal reaches whoever waits through a copy.
  e.policy_changed = std::make_shared<core::runtime::Notify>();
  e.since_ms = since_ms;
  e.view_only = view_only;
  e.no_files = no_files;
  return e;
}

void SessionRegistry::insert(std::uint64_t sid, RegistryEntry entry) {
  std::scoped_lock lock(mu_);
  // A sid already present is replaced whole, its revision and Notify included.
  entries_.insert_or_assign(sid, std::move(entry));
}

std::optional<RegistryEntry> SessionRegistry::get(std::uint64_t sid) const {
  std::scoped_lock lock(mu_);
  auto it = entries_.find(sid);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool SessionRegistry::contains(std::uint64_t sid) const {
  std::scoped_lock lock(mu_);
  return entries_.contains(sid);
}

std::size_t SessionRegistry::size() const {
  std::scoped_lock lock(mu_);
  return entries_.size();
}

bool SessionRegistry::set_view_only(std::uint64_t sid, bool on) { return set_view_only_revision(sid, on).has_value(); }

std::optional<std::uint64_t> SessionRegistry::set_view_only_revision(std::uint64_t sid, bool on) {
  std::shared_ptr<core::runtime::Notify> notify;
  std::uint64_t revision = 0;
  {
    std::scoped_lock lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end()) return std::nullopt;
    auto& e = it->second;
    // Counts real changes only: at revision 3 with view-only off, switching it on gives 4, and
    // switching it on again keeps 4. At the maximum it stays put instead of wrapping to 0.
    if (e.view_only != on && e.revision != std::numeric_limits<std::uint64_t>::max()) ++e.revision;
    e.view_only = on;
    notify = e.policy_changed;
    revision = e.revision;
  }
  // Signalled outside the lock; the shared pointer keeps the Notify alive if the session is
  // removed meanwhile. An unchanged value signals too, so a wake-up alone proves no change.
  if (notify) notify->notify_one();
  return revision;
}

bool SessionRegistry::set_game_mode(std::uint64_t sid, bool on) {
  std::scoped_lock lock(mu_);
  auto it = entries_.find(sid);
  if (it == entries_.end()) return false;
  // Neither raises the revision nor signals, so policy snapshots don't show it.
  it->second.game_mode = on;
  return true;
}

std::optional<PolicySnapshot> SessionRegistry::policy(std::uint64_t sid) const {
  std::scoped_lock lock(mu_);
  auto it = entries_.find(sid);
  if (it == entries_.end()) return std::nullopt;
  // Both values are read under one lock, so the revision belongs to this flag.
  return PolicySnapshot{it->second.view_only, it->second.revision};
}

RemoveResult SessionRegistry::remove_session(std::uint64_t sid, std::string_view peer) {
  std::scoped_lock lock(mu_);
  // Erased before the scan, which then sees only other sessions. If a peer has 4 and 7, removing 4
  // gives PeerStillConnected and removing 7 then gives LastOfPeer.
  if (entries_.erase(sid) == 0) return RemoveResult::Absent;
  for (const auto& [id, e] : entries_) {
    if (e.peer == peer) return RemoveResult::PeerStillConnected;
  }
  return RemoveResult::LastOfPeer;
}

bool session_may_control(const SessionRegistry& registry, std::uint64_t sid) {
  return registry.with([&](const auto& m) {
    auto it = m.find(sid);
    // Game mode doesn't count here, though session_refusal does refuse it.
    return it != m.end() && !it->second.view_only;
  });
}

bool session_may_use_files(const SessionRegistry& registry, std::uint64_t sid) {
  return registry.with([&](const auto& m) {
    auto it = m.find(sid);
    return it != m.end() && !it->second.view_only && !it->second.no_files;
  });
}

std::optional<std::string> session_refusal(const SessionRegistry& registry, std::uint64_t sid) {
  return registry.with([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(sid);
    if (it == m.end()) return std::string(kRefusalEnded);
    // Checked before game mode, so a session with both set gets the view-only text.
    if (it->second.view_only) return std::string(kRefusalViewOnly);
    if (it->second.game_mode) return std::string(kRefusalGameMode);
    return std::nullopt;
  });
}

}  // namespace kestrune::app::host
