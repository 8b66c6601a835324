/*
 * Lets the page list the connected agents, read their activity and revoke one, each by a single
 * request to the account server. The two reads share one_key(), which passes on one member of the
 * answer as it came. register_device_extra_commands() adds these commands together with the wake,
 * presence and pass-through ones.
 */
#include <string>
#include <utility>

#include "app/account/presence_commands.hpp"
#include "app/account/request.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::string_view kBadAgentList = "The server returned an invalid connected-app list.";
constexpr std::string_view kBadActivity = "The server returned invalid agent activity.";
constexpr std::string_view kBadAgentId = "Invalid connected app id.";
constexpr std::size_t kMaxAgentId = 64;

// One key of the server's answer, whatever its type; its absence is the command's own error.
template <class R>
core::runtime::Task<Answer<R>> one_key(shell::AppHandle app, std::string path, std::string_view key,
                                       std::string_view missing) {
  // key and missing are views that are read after this wait, so callers must pass text that
  // outlives the task, as the constants and literals below do.
  auto answer = co_await request(app, "GET", std::move(path));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  // An answer that is not an object is treated like one without the key.
  const json::Value* value = answer.value().is_object() ? answer.value().find(key) : nullptr;
  if (!value) co_return kestrune::err(AccountError::from_message(std::string(missing)));
  co_return Reply{value->to_text()};
}

core::runtime::Task<Answer<rows::account_revoke_agent>> revoke(shell::AppHandle app, std::string id) {
  // Checked before any request, because the id becomes part of the path.
  if (!is_valid_agent_id(id)) co_return kestrune::err(AccountError::from_message(std::string(kBadAgentId)));
  auto answer = co_await request(app, "DELETE", "/v1/agents/" + id);
  if (!answer) co_return kestrune::err(std::move(answer).error());
  co_return Reply::null();
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, '-' or '_'. "app_1" passes, while "a/b" fails, since a
// slash would address another path.
bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAgentId) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void register_agent_list_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::account_agents>([app](commands::AppHandle) {
    return one_key<rows::account_agents>(app, "/v1/agents", "agents", kBadAgentList);
  });
  registry.set<rows::account_agent_activity>([app](commands::AppHandle) {
    return one_key<rows::account_agent_activity>(app, "/v1/agents/activity", "activity", kBadActivity);
  });
  registry.set<rows::account_revoke_agent>(
      [app](commands::AppHandle, std::string id) { return revoke(app, std::move(id)); });
}

#pragma GCC diagnostic pop

void register_device_extra_commands(commands::Registry& registry, const shell::AppHandle& app) {
  register_wake_presence_commands(registry, app);
  register_agent_list_commands(registry, app);
  register_pass_through_commands(registry, app);
}

}  // namespace kestrune::app::account
