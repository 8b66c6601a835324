#pragma once
// The key the account publishes for one of its devices: from the table, or
// from the account server's device lists when the table is stale or misses.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "app/commands/records.hpp"
#include "app/host_keys/device_key_cache.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::runtime {
class Clock;
}

namespace kestrune::app::host_keys {

inline constexpr std::string_view kTarget = "kestrune_app::account::host_keys";
inline constexpr std::string_view kKeysLateLog = "account: the device keys did not come in time";
inline constexpr std::chrono::milliseconds kFetchLimit{2500};

using ListAnswer = Result<core::json::Value, commands::AccountError>;

// GET /v1/devices, then GET /v1/orgs/devices once the first has ended.
core::runtime::Task<std::pair<ListAnswer, ListAnswer>> fetch_device_lists(shell::AppHandle app);

// None for a guest or a signed-out device and for a device the account does not list.
core::runtime::Task<std::optional<KnownKey>> lookup(shell::AppHandle app, std::uint32_t id,
                                                    core::runtime::Clock* clock = nullptr);

}  // namespace kestrune::app::host_keys
