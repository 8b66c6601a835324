#pragma once
// An agent command as the account link carries it, and the result frames the
// device answers with when a command cannot run.

#include <string>
#include <string_view>

#include "kestrune-core/json/value.hpp"

namespace kestrune::app::account_agent {

struct AgentCommand {
  std::string id;
  std::string name;
  std::string agent;
  core::json::Value args;
};

// "id", "name" and "agent" when each is a JSON text, else ""; "args" as it
// stands when present, else an empty object.
AgentCommand parse_command(const core::json::Value& frame);

inline constexpr std::string_view kBusyText = "This machine is busy with other commands. Try again.";

// The reply to a command that found the command queue full.
std::string busy_result_text(std::string_view id);

// A failed result: compact, keys in byte order.
std::string failure_result_text(std::string_view id, std::string_view error);

}  // namespace kestrune::app::account_agent
