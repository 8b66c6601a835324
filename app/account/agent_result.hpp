#pragma once
// The reply frame that answers one agent command on the account link, and
// the command task that answers until the agent's own command loop runs.

#include <string>
#include <string_view>

#include "app/account/link_command.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account_agent {

inline constexpr std::string_view kAgentTarget = "kestrune_app::account::agent";
inline constexpr std::string_view kCommandFailedLog = "account agent: command failed";
inline constexpr std::string_view kAgentOffText = "AI agent control is off on this machine.";

struct AgentResult {
  bool ok = false;
  core::json::Value data;  // when ok
  std::string error;       // when not
  static AgentResult success(core::json::Value v) { return AgentResult{true, std::move(v), {}}; }
  static AgentResult failure(std::string text) { return AgentResult{false, {}, std::move(text)}; }
};

// The frame: compact, keys in byte order; a failure is logged first.
std::string send_result(const AgentCommand& command, const AgentResult& result);

// A text in double quotation marks with backslash escapes.
std::string quoted(std::string_view text);

// Until the agent lands: every command answered with one failure, in order,
// waiting for room in the outgoing queue. Ends when the command queue closes.
core::runtime::Task<void> answer_commands_unavailable(shell::AppHandle app,
                                                       core::runtime::Receiver<AgentCommand> commands,
                                                       core::runtime::Sender<std::string> outgoing);

}  // namespace kestrune::app::account_agent
