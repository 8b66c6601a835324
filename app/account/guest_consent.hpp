#pragma once
// What a change of the agent consent does on a guest machine: the link runs
// only while the agent is allowed, and the server is told the new consent.

#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::guest_agent {

inline constexpr std::string_view kCannotSendGuestConsentLog = "account: cannot send the guest AI agent setting yet";

core::runtime::Task<void> apply_consent(shell::AppHandle app);

}  // namespace kestrune::app::account::guest_agent
