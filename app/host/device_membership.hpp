#pragma once
// What the host session needs of the authorised-device table (device key →
// its member sessions with their view-only flag at admission, and the time
// and flag of its last full authorisation). The table itself belongs to the
// connection task; until it is there, nothing is recorded and nothing is
// pre-authorised.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrune-proto/datagrams.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host {

using DeviceKey = proto::PublicKey;

struct MemberSession {
  std::uint64_t sid = 0;
  bool view_only = false;
};
struct RecentAuthorization {
  platform::MonoTime at{};
  bool view_only = false;
};
// One device's entry as seen under the table's lock.
struct DeviceEntryView {
  std::vector<MemberSession> members;
  std::optional<RecentAuthorization> recent;
};

class DeviceMembership {
 public:
  virtual ~DeviceMembership() = default;
  // Runs `f` under the table's lock with the device's entry (none: no entry).
  virtual void with_device(const DeviceKey& key, const std::function<void(const DeviceEntryView*)>& f) = 0;
  // The session leaves the device's members; the recent authorisation stays.
  virtual void remove_member(const DeviceKey& key, std::uint64_t sid) = 0;
};

// The session's place in the table, held by its clean-up guard.
struct MembershipRecord {
  DeviceKey peer_key{};
  std::uint64_t sid = 0;
  std::shared_ptr<DeviceMembership> table;
};

}  // namespace kestrune::app::host
