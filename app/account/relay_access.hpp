#pragma once
// The grant with which this device registers at a relay: from the account
// server, for a signed-in device or a guest machine, kept in account.json.

#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/config/relay_access.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kRelayKeyPath = "/v1/relay/key";
inline constexpr std::string_view kRelayGuestPath = "/v1/relay/guest";
inline constexpr std::string_view kNoRelayText = "the account server gave no relay";

// {"public_key", "name", "platform", "app_version"}.
core::json::Value relay_request_body(std::string_view public_key_hex, std::string_view name);
inline core::json::Value guest_relay_body(std::string_view public_key_hex, std::string_view name) {
  return relay_request_body(public_key_hex, name);
}

core::runtime::Task<Result<core::config::RelayAccess, std::string>> fetch_relay_access(shell::AppHandle app, bool force);

}  // namespace kestrune::app::account
