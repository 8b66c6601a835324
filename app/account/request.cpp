/*
 * Sends calls under the current session and shapes their failures for the page. request takes the
 * base and token from the session, makes one api::call and returns its JSON. A 401 is held against
 * the session as it is by then before session_ended runs; other failures go through
 * account_error_from_response.
 */
#include "app/account/request.hpp"

#include "app/account/account.hpp"
#include "app/account/sign_out.hpp"
#include "common/overloaded.hpp"

namespace kestrune::app::account {

namespace json = core::json;

AccountError account_error_from_response(const api::ApiError& error) {
  return std::visit(overloaded{[](const api::Transport& t) { return AccountError::from_message(api::error_text(t)); },
                               [](const api::Status& s) {
                                 AccountError e;
                                 e.detail = s.message;
                                 e.status = s.status;
                                 // Members that are missing or not texts stay unset, so an absent
                                 // mfa_token differs from an empty one.
                                 auto text_member = [&](std::string_view key) -> std::optional<std::string> {
                                   const json::Value* v = s.body.find(key);
                                   if (v && v->is_string()) return *v->if_string();
                                   return std::nullopt;
                                 };
                                 e.error = text_member("error");
                                 e.mfa_token = text_member("mfa_token");
                                 // Only a 409 fills conflict, with the server's "current" value in
                                 // whatever JSON type it has.
                                 if (s.status == kConflict) {
                                   if (const json::Value* current = s.body.find("current")) e.conflict = *current;
                                 }
                                 return e;
                               }},
                    error);
}

api::ClientSlot& client_slot(const shell::AppHandle& app) {
  if (app.states) {
    if (auto slot = app.states->try_get<api::ClientSlot>()) return *slot;
  }
  return api::process_client_slot();
}

core::runtime::Task<Result<json::Value, AccountError>> request(shell::AppHandle app, std::string method,
                                                               std::string path, std::optional<json::Value> body) {
  auto session = state(app).session();
  // Nothing is sent without a session. The error equals the one for a refused token, so callers
  // need one case for both.
  if (!session) co_return kestrune::err(AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}});
  auto [base, token] = std::move(*session);
  // token is not moved like the others, as it is compared again after the answer.
  auto answer = co_await api::call(client_slot(app), std::move(method), std::move(base), std::move(path), token,
                                   std::move(body));
  if (answer) co_return std::move(answer).value();
  const auto* status = std::get_if<api::Status>(&answer.error());
  if (status && status->status == kUnauthorized) {
    // A late refusal of an older token leaves a newer session alone.
    auto now = state(app).session();
    if (now && now->second == token) session_ended(app);
    co_return kestrune::err(AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}});
  }
  // Reached by transport failures and by statuses other than 401.
  co_return kestrune::err(account_error_from_response(answer.error()));
}

}  // namespace kestrune::app::account
