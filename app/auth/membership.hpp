#pragma once
// The devices that hold authorised incoming sessions: each device's running
// sessions with their view-only right, and the time and right of its latest
// full authentication (password or approval). The same-device check reads
// it; the disconnect and view-only commands withdraw from it.
//
// Lock order: this table's lock comes before the session registry's, never
// the other way round.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/host/device_membership.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::state {
struct AppState;
}
namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::auth {

using host::DeviceKey;

inline constexpr std::string_view kNotConnectedText = "the session is not connected";

class DeviceMembership final : public host::DeviceMembership {
 public:
  explicit DeviceMembership(const platform::Clock& clock = platform::system_clock()) : clock_(&clock) {}

  // A session admitted by a full authentication: a member, and the device's
  // recent authentication is now.
  void record(const DeviceKey& key, std::uint64_t sid, bool view_only);
  // A session admitted by the same-device check: a member only, so chained
  // sessions never extend the recent-authentication window.
  void join(const DeviceKey& key, std::uint64_t sid, bool view_only);
  // The session's guard is released; the recent authentication stays.
  void leave(const DeviceKey& key, std::uint64_t sid);
  // The whole device of the session goes, with its recent authentication.
  void revoke(std::uint64_t sid);
  // The session becomes view-only and its device loses its recent authentication.
  void downgrade(std::uint64_t sid);
  void clear();

  void with_device(const DeviceKey& key, const std::function<void(const host::DeviceEntryView*)>& f) override;
  void remove_member(const DeviceKey& key, std::uint64_t sid) override { leave(key, sid); }

  // For tests and the status pages.
  std::optional<bool> member_view_only(const DeviceKey& key, std::uint64_t sid) const;
  bool has_recent(const DeviceKey& key) const;
  std::size_t device_count() const;

 private:
  // The device whose sessions hold `sid`; the caller holds mu_.
  std::map<DeviceKey, std::map<std::uint64_t, bool>>::iterator device_of(std::uint64_t sid);

  const platform::Clock* clock_;
  mutable std::mutex mu_;  // guards both maps; held for one whole operation
  // Never holds a device with no sessions.
  std::map<DeviceKey, std::map<std::uint64_t, bool>> members_;
  std::map<DeviceKey, host::RecentAuthorization> recent_auth_;
};

// The process's table, made empty on first use.
const std::shared_ptr<DeviceMembership>& device_membership();

void record_device_membership(const DeviceKey& key, std::uint64_t sid, bool view_only);
void join_device_membership(const DeviceKey& key, std::uint64_t sid, bool view_only);
void leave_device_membership(const DeviceKey& key, std::uint64_t sid);
void revoke_device_membership(std::uint64_t sid);
void downgrade_device_membership(std::uint64_t sid);
void clear_device_memberships();

// The names the acceptance uses: a fresh authorisation, and a pre-authorised one.
inline void register_device_session(const DeviceKey& key, std::uint64_t sid, bool view_only) {
  record_device_membership(key, sid, view_only);
}
inline void add_device_session(const DeviceKey& key, std::uint64_t sid, bool view_only) {
  join_device_membership(key, sid, view_only);
}

// The commands' work over the application state and a membership table.
// disconnect_peer: the device is revoked first, then the kick fires under the
// kick table's lock.
void disconnect_peer(state::AppState& st, DeviceMembership& membership, std::uint64_t sid);
// Every kick taken out, the table emptied, then the kicks fired with no lock held.
void disconnect_all_peers(state::AppState& st, DeviceMembership& membership);

// Reports a view-only switch to the audit record; does nothing until set.
using ViewOnlyAudit = std::function<void(std::uint64_t sid, bool on)>;
void set_view_only_audit(ViewOnlyAudit audit);
// False (and nothing done) when the session is not registered.
bool set_view_only(state::AppState& st, DeviceMembership& membership, std::uint64_t sid, bool on);

// disconnect_peer, disconnect_all_peers and set_view_only over the process's table.
void register_membership_commands(commands::Registry& registry);

}  // namespace kestrune::app::auth
