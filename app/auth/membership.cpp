/*
 * Keeps, for each device, its running sessions and its latest full authentication, and carries out
 * the commands that withdraw them. The free functions forward to one process-wide table, while
 * disconnecting and view-only switching combine a membership table with the kick table, sender
 * table and session registry of the application state. One mutex guards both maps, and the command
 * functions never hold it together with another table's lock.
 */
#include "app/auth/membership.hpp"

#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/table.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::auth {

void DeviceMembership::record(const DeviceKey& key, std::uint64_t sid, bool view_only) {
  std::scoped_lock lock(mu_);
  members_[key].insert_or_assign(sid, view_only);
  recent_auth_.insert_or_assign(key, host::RecentAuthorization{clock_->now(), view_only});
}

void DeviceMembership::join(const DeviceKey& key, std::uint64_t sid, bool view_only) {
  std::scoped_lock lock(mu_);
  members_[key].insert_or_assign(sid, view_only);
}

// An unknown device or session changes nothing. Erasing the device with its last session keeps the
// rule that members_ has no empty entries, on which with_device and device_count rely.
void DeviceMembership::leave(const DeviceKey& key, std::uint64_t sid) {
  std::scoped_lock lock(mu_);
  auto it = members_.find(key);
  if (it == members_.end()) return;
  it->second.erase(sid);
  if (it->second.empty()) members_.erase(it);
}

// Sessions are filed under their device, so finding one by number means walking the devices. The
// iterator is good only while the caller keeps mu_.
std::map<DeviceKey, std::map<std::uint64_t, bool>>::iterator DeviceMembership::device_of(std::uint64_t sid) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->second.contains(sid)) return it;
  }
  return members_.end();
}

void DeviceMembership::revoke(std::uint64_t sid) {
  std::scoped_lock lock(mu_);
  auto it = device_of(sid);
  if (it == members_.end()) return;
  // A copy, since it->first is destroyed with the entry on the next line and the key is still
  // needed for recent_auth_.
  const DeviceKey key = it->first;
  members_.erase(it);
  recent_auth_.erase(key);
}

// The recent authentication goes too, or its older right could still admit a further session with
// control after the last one has left. The device's other sessions keep their stored rights.
void DeviceMembership::downgrade(std::uint64_t sid) {
  std::scoped_lock lock(mu_);
  auto it = device_of(sid);
  if (it == members_.end()) return;
  recent_auth_.erase(it->first);
  it->second.insert_or_assign(sid, true);
}

void DeviceMembership::clear() {
  std::scoped_lock lock(mu_);
  members_.clear();
  recent_auth_.clear();
}

// f runs with mu_ held, so it must not call back into this table, which would deadlock, nor keep
// the pointer to the local view. It gets null only when the device has neither sessions nor a
// recent authentication.
void DeviceMembership::with_device(const DeviceKey& key, const std::function<void(const host::DeviceEntryView*)>& f) {
  std::scoped_lock lock(mu_);
  auto m = members_.find(key);
  auto r = recent_auth_.find(key);
  if (m == members_.end() && r == recent_auth_.end()) {
    f(nullptr);
    return;
  }
  host::DeviceEntryView view;
  if (m != members_.end()) {
    for (const auto& [sid, view_only] : m->second) view.members.push_back({sid, view_only});
  }
  if (r != recent_auth_.end()) view.recent = r->second;
  f(&view);
}

// Nothing means not a member; false means a member with control. Callers must keep the two apart.
std::optional<bool> DeviceMembership::member_view_only(const DeviceKey& key, std::uint64_t sid) const {
  std::scoped_lock lock(mu_);
  auto m = members_.find(key);
  if (m == members_.end()) return std::nullopt;
  auto s = m->second.find(sid);
  if (s == m->second.end()) return std::nullopt;
  return s->second;
}

bool DeviceMembership::has_recent(const DeviceKey& key) const {
  std::scoped_lock lock(mu_);
  return recent_auth_.contains(key);
}

// Devices known only by a recent authentication are not counted.
std::size_t DeviceMembership::device_count() const {
  std::scoped_lock lock(mu_);
  return members_.size();
}

const std::shared_ptr<DeviceMembership>& device_membership() {
  static const std::shared_ptr<DeviceMembership> table = std::make_shared<DeviceMembership>();
  return table;
}

void record_device_membership(const DeviceKey& key, std::uint64_t sid, bool view_only) {
  device_membership()->record(key, sid, view_only);
}
void join_device_membership(const DeviceKey& key, std::uint64_t sid, bool view_only) {
  device_membership()->join(key, sid, view_only);
}
void leave_device_membership(const DeviceKey& key, std::uint64_t sid) { device_membership()->leave(key, sid); }
void revoke_device_membership(std::uint64_t sid) { device_membership()->revoke(sid); }
void downgrade_device_membership(std::uint64_t sid) { device_membership()->downgrade(sid); }
void clear_device_memberships() { device_membership()->clear(); }

// Revoking first means a session the device opens while the kick is under way finds no membership
// to lean on. It happens even when there is no kick table or no entry for the session.
void disconnect_peer(state::AppState& st, DeviceMembership& membership, std::uint64_t sid) {
  membership.revoke(sid);
  if (!st.kick_table) return;
  st.kick_table->with([&](auto& map) {
    auto it = map.find(sid);
    if (it == map.end()) return;
    auto entry = std::move(it->second);
    map.erase(it);
    entry.kick.send(host::Kick{});
  });
}

// The memberships are cleared between taking the kicks and firing them, so a kicked device that
// returns at once is not pre-authorised by its old sessions.
void disconnect_all_peers(state::AppState& st, DeviceMembership& membership) {
  std::vector<host::KickEntry> taken;
  if (st.kick_table) {
    st.kick_table->with([&](auto& map) {
      for (auto& [sid, entry] : map) taken.push_back(std::move(entry));
      map.clear();
    });
  }
  membership.clear();
  for (auto& entry : taken) entry.kick.send(host::Kick{});
}

namespace {

std::mutex& audit_mu() {
  static std::mutex mu;
  return mu;
}
ViewOnlyAudit& audit_hook() {
  static ViewOnlyAudit hook;
  return hook;
}

}  // namespace

void set_view_only_audit(ViewOnlyAudit audit) {
  std::scoped_lock lock(audit_mu());
  audit_hook() = std::move(audit);
}

// The registry goes first because it knows whether the session exists and gives the revision sent
// with the notice. Switching off leaves the membership as it is: the lost recent authentication
// does not come back.
bool set_view_only(state::AppState& st, DeviceMembership& membership, std::uint64_t sid, bool on) {
  if (!st.session_registry) return false;
  const auto revision = st.session_registry->set_view_only_revision(sid, on);
  if (!revision) return false;
  if (st.sender_table) {
    st.sender_table->with([&](auto& map) {
      auto it = map.find(sid);
      if (it == map.end()) return;
      // Not waited for: a full or closed queue loses the notice, the registry holds the rights.
      auto sent = it->second.try_send(core::service::wire::DataMsg{core::service::wire::SessionPolicy{on, *revision}});
      (void)sent;
    });
  }
  // Only now, with the registry's and the table's locks released.
  if (on) membership.downgrade(sid);
  // Copied under the lock and called outside it, so the hook may itself call set_view_only_audit
  // without deadlock.
  ViewOnlyAudit audit;
  {
    std::scoped_lock lock(audit_mu());
    audit = audit_hook();
  }
  if (audit) audit(sid, on);
  return true;
}

void register_membership_commands(commands::Registry& registry) {
  using namespace commands;
  // Both disconnect commands answer null even when there was nothing to disconnect; only
  // set_view_only reports an error.
  registry.set<rows::disconnect_peer>(
      [](std::shared_ptr<state::AppState> st, std::uint64_t sid) -> core::runtime::Task<Answer<rows::disconnect_peer>> {
        if (st) disconnect_peer(*st, *device_membership(), sid);
        co_return Reply::null();
      });
  registry.set<rows::disconnect_all_peers>(
      [](std::shared_ptr<state::AppState> st) -> core::runtime::Task<Answer<rows::disconnect_all_peers>> {
        if (st) disconnect_all_peers(*st, *device_membership());
        co_return Reply::null();
      });
  registry.set<rows::set_view_only>([](commands::AppHandle, std::shared_ptr<state::AppState> st, std::uint64_t sid,
                                       bool on) -> core::runtime::Task<Answer<rows::set_view_only>> {
    if (!st || !set_view_only(*st, *device_membership(), sid, on)) co_return kestrune::err(std::string(kNotConnectedText));
    co_return Reply::null();
  });
}

}  // namespace kestrune::app::auth
