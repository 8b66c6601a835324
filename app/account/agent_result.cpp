/*
 * Builds the reply frame for an agent command and runs a loop that answers each queued command
 * with a failure. Commands are taken one at a time, so replies leave in the order the commands
 * came.
 */
#include "app/account/agent_result.hpp"


#include "app/account/account.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account_agent {

namespace json = core::json;
namespace log = core::log;

std::string send_result(const AgentCommand& command, const AgentResult& result) {
  if (!result.ok) {
    log::info(kAgentTarget, kCommandFailedLog, {{"command", command.name}, {"error", result.error}});
    return failure_result_text(command.id, result.error);
  }
  json::Value v = json::Value::object();
  v.set("data", result.data);
  v.set("id", command.id);
  v.set("ok", true);
  v.set("type", "result");
  return v.to_text();
}

std::string quoted(std::string_view text) { return core::text::debug_quote(text); }

core::runtime::Task<void> answer_commands_unavailable(shell::AppHandle app, core::runtime::Receiver<AgentCommand> commands,
                                                       core::runtime::Sender<std::string> outgoing) {
  for (;;) {
    std::optional<AgentCommand> command = co_await commands.receive();
    // No command means the queue has closed, which ends the task.
    if (!command) co_return;
    // The permission is read again for each command, so switching it changes the very next answer.
    const std::string error = account::state(app).allow_agent() ? "unknown command " + account_agent::quoted(command->name)
                                                                 : std::string(kAgentOffText);
    std::string frame = send_result(*command, AgentResult::failure(error));
    // A refused send ends the loop, as no later reply could be delivered either.
    if (!co_await outgoing.send(std::move(frame))) co_return;
  }
}

}  // namespace kestrune::app::account_agent
