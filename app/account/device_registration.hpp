#pragma once
// This device's record on the account server: built from the device's own
// facts, sent when it changed, and kept current every hour.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/request.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/state_manager.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kInventoryTarget = "kestrune_app::inventory";
inline constexpr std::string_view kInventoryLateLog = "inventory: the system read did not finish, so the last one goes";
inline constexpr std::string_view kCannotUpdateLog = "account: cannot update this device";
inline constexpr std::string_view kCannotRenameLog = "account: cannot rename this device";
inline constexpr std::string_view kDevicesCurrentPath = "/v1/devices/current";
inline constexpr std::string_view kDevicesPath = "/v1/devices/";
inline constexpr std::string_view kDevicePlatform = "linux";
inline constexpr std::chrono::seconds kInventoryLimit{3};
inline constexpr std::chrono::seconds kDeviceRefreshPeriod{3600};

// Where the record's machine facts come from, and the last inventory read in
// time (under its own lock). At most one system read runs at a time.
struct DeviceFacts {
  // Blocking; run on the blocking pool.
  std::function<core::json::Value()> system_info;
  // {"macs": [...], "broadcasts": [...]}.
  std::function<core::json::Value()> wake;

  std::mutex mu;  // guards last
  std::optional<core::json::Value> last;
  std::atomic<bool> reading{false};
};

// The managed facts, else the process's (this machine's); shared, since a
// late system read may outlive its caller.
std::shared_ptr<DeviceFacts> device_facts(const shell::AppHandle& app);

// The running node's version, else the environment's.
std::uint8_t protocol_version(const shell::AppHandle& app);

// A stored device id usable in a path: 1 to 64 ASCII letters, digits, "-" or "_".
bool is_usable_device_id(std::string_view id);

core::runtime::Task<Result<void, AccountError>> register_device(shell::AppHandle app, bool always_send);
core::runtime::Task<void> update_device(shell::AppHandle app, bool always_send);
core::runtime::Task<void> rename_this_device(shell::AppHandle app);
core::runtime::Task<void> device_refresh_loop(shell::AppHandle app);

// Background tasks, started only while the account has a session.
void spawn_device_update(const shell::AppHandle& app, bool name_changed);
void spawn_device_refresh(const shell::AppHandle& app, bool always_send);

// Fills the account's registration hook and starts the hourly refresh.
void start_device_registration(const shell::AppHandle& app);

}  // namespace kestrune::app::account

namespace kestrune::app::state {
template <>
struct ManagedName<account::DeviceFacts> {
  static constexpr std::string_view value = "kestrune_app::account::DeviceFacts";
};
}  // namespace kestrune::app::state
