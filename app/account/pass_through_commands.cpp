/*
 * Passes the organisation and scripts pages' calls on to the account server. Both commands take
 * the same road: the account state may refuse a guest, an allow-list judges the method and path, a
 * body is kept or dropped, and pass_on makes the request and turns the answer into text. The
 * checks come before anything is sent, so a refused call costs no request. Nothing is kept here
 * between calls.
 */
#include <optional>
#include <string>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/pass_through.hpp"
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

constexpr std::string_view kOrgMethodRefused = "This method is not part of the organization API.";
constexpr std::string_view kOrgPathRefused = "This path is not part of the organization API.";
constexpr std::string_view kScriptsRefused = "This call is not part of the script API.";

// Exact texts only: anything else (a CR or LF among them) must never reach the request line.
bool org_method_known(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

// A JSON null from the page is no body either.
std::optional<json::Value> pass_body(bool carries, std::optional<json::Value> body) {
  // A body on a method that carries none is dropped, not refused: a DELETE given {"a":1} goes out
  // without it.
  if (!carries || !body || body->is_null()) return std::nullopt;
  return body;
}

// R only picks the command's answer type. A failure of the request goes back unchanged, a success
// as the server's JSON written out as text. The parameters are taken by value so that they live in
// the coroutine while the request is pending.
template <class R>
core::runtime::Task<Answer<R>> pass_on(shell::AppHandle app, std::string method, std::string path,
                                       std::optional<json::Value> body) {
  auto answer = co_await request(app, std::move(method), std::move(path), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  co_return Reply{answer.value().to_text()};
}

core::runtime::Task<Answer<rows::account_org_call>> org_call(shell::AppHandle app, std::string method, std::string path,
                                                             std::optional<json::Value> body) {
  if (auto refused = state(app).refuse_guest_connect(); !refused)
    co_return kestrune::err(AccountError::from_message(std::move(refused).error()));
  // path_allowed judges the path alone, so the method needs its own check. It is exact: "get" is
  // refused.
  if (!org_method_known(method)) co_return kestrune::err(AccountError::from_message(std::string(kOrgMethodRefused)));
  if (!orgs::path_allowed(path)) co_return kestrune::err(AccountError::from_message(std::string(kOrgPathRefused)));
  // Worked out before the call below, which moves method away.
  const bool carries = method == "PUT" || method == "POST" || method == "PATCH";
  co_return co_await pass_on<rows::account_org_call>(app, std::move(method), std::move(path),
                                                     pass_body(carries, std::move(body)));
}

core::runtime::Task<Answer<rows::account_scripts_call>> scripts_call(shell::AppHandle app, std::string method,
                                                                     std::string path,
                                                                     std::optional<json::Value> body) {
  if (auto refused = state(app).refuse_guest_connect(); !refused)
    co_return kestrune::err(AccountError::from_message(std::move(refused).error()));
  // Method and path are judged as a pair, so a path may be open to one method and closed to
  // another. What is sent afterwards is the returned route, not the page's own text.
  const auto route = scripts::call_allowed(method, path);
  if (!route) co_return kestrune::err(AccountError::from_message(std::string(kScriptsRefused)));
  // PUT is absent because call_allowed does not return it.
  const bool carries = *route == "POST" || *route == "PATCH";
  co_return co_await pass_on<rows::account_scripts_call>(app, std::string(*route), std::move(path),
                                                         pass_body(carries, std::move(body)));
}

}  // namespace

// Each handler keeps its own copy of app and uses that, not the handle it is called with.
void register_pass_through_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::account_org_call>(
      [app](commands::AppHandle, std::string method, std::string path, std::optional<json::Value> body) {
        return org_call(app, std::move(method), std::move(path), std::move(body));
      });
  registry.set<rows::account_scripts_call>(
      [app](commands::AppHandle, std::string method, std::string path, std::optional<json::Value> body) {
        return scripts_call(app, std::move(method), std::move(path), std::move(body));
      });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
