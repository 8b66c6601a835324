#pragma once
// The AI agent's two permissions on this device, changed here at once and
// told to the account server afterwards; and machine access, which this
// build does not offer.

#include <string>
#include <string_view>

#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

using commands::AccountError;
using commands::AccountStatus;

inline constexpr std::string_view kAllowAgentKey = "allow_agent";
inline constexpr std::string_view kAllowShellKey = "allow_shell";
inline constexpr std::string_view kConsentChangedLog = "account: AI agent consent changed";
inline constexpr std::string_view kCannotSendConsentLog = "account: cannot send the AI agent setting yet";
inline constexpr std::string_view kMachineAccessText = "Access before sign-in needs the Kestrune desktop service.";

// "allow_agent" sets the agent permission, any other key the shell permission.
core::runtime::Task<Result<AccountStatus, AccountError>> set_agent_consent(shell::AppHandle app, std::string key,
                                                                          bool allow);

// {"available": false, "service": false, "macService": "unsupported"}.
core::json::Value machine_access_status();
AccountError machine_access_refusal();

}  // namespace kestrune::app::account
