/*
 * Signs the user in and out. login, login_code and signup only build their request body and hand
 * it to sign_in, which makes the call without a token, lets finish_sign_in store the session, and
 * then starts the vault's opening with the password. finish_sign_in replaces the account's fields
 * in one locked step, registers the device, starts the link and emits the status. logout tells the
 * server first and then clears the local state.
 */
#include "app/account/sign_in.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/held_text.hpp"
#include "app/account/link_task.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/account/sign_out.hpp"
#include "app/account/user.hpp"
#include "app/account/vault_open.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace log = core::log;

namespace {

std::string trimmed(std::string_view text) { return std::string(core::text::trim(text)); }

// The password as the request body's member, and the one the vault gets;
// the given text is wiped.
json::Value password_member(std::string& password, std::string& kept) {
  // Two separate copies are made before the wipe, because the body and the vault's opening each
  // use up their own.
  kept = held_copy(password);
  json::Value member(held_copy(password));
  wipe_text(password);
  return member;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One sign-in road: the request without a token, then the stored session and the vault's opening.
core::runtime::Task<Result<AccountStatus, AccountError>> sign_in(shell::AppHandle app, std::string server,
                                                                std::string_view path, json::Value body,
                                                                std::string password) {
  // The base is settled once and also handed to finish_sign_in, so the server that is stored is
  // the one that answered. An empty server text falls back as server_base does.
  const std::string base = server_base(server, state(app).env());
  std::optional<std::string> no_token;
  std::optional<json::Value> sent(std::move(body));
  // path is only a view until this call copies it, so the text a caller passes must live that
  // long.
  auto answer = co_await api::call(client_slot(app), "POST", base, std::string(path), std::move(no_token),
                                   std::move(sent));
  if (!answer) {
    // On both failure exits the password is wiped here, since the vault's opening that would take
    // it is never started.
    wipe_text(password);
    co_return kestrune::err(account_error_from_response(answer.error()));
  }
  auto finished = co_await finish_sign_in(app, base, std::move(answer).value());
  if (!finished) {
    wipe_text(password);
    co_return kestrune::err(std::move(finished).error());
  }
  // Started only once the session is stored: finish_sign_in clears the old vault key, which would
  // undo an earlier opening.
  spawn_vault_open(app, password);
  co_return std::move(finished).value();
}

}  // namespace

core::runtime::Task<Result<AccountStatus, AccountError>> finish_sign_in(shell::AppHandle app, std::string base,
                                                                       json::Value answer) {
  // 1.
  const json::Value* token = answer.find("token");
  // Checked before any field is touched, so an answer without a token leaves the previous session
  // as it was.
  if (!token || !token->is_string())
    co_return kestrune::err(AccountError::from_message(std::string(kNoSessionTokenText)));
  // 2.
  std::optional<User> user;
  if (const json::Value* u = answer.find("user")) {
    // An unreadable user does not stop the sign-in; the session is then stored without one.
    if (auto read = read_user(*u); read.ok()) user = std::move(read).value();
  }
  // 3.
  Account& account = state(app);
  std::optional<TaskHandle> old_link = account.with([&](Account::Fields& f) {
    // Taking the handle out under the lock makes this call its sole owner, so two sign-ins at once
    // cannot both abort the same link.
    std::optional<TaskHandle> link = std::exchange(f.link_task, std::nullopt);
    f.file.server = base;
    f.file.token = *token->if_string();
    f.file.user = std::move(user);
    // What belonged to the previous session goes in the same step as the new token: device id,
    // relay grant, vault key, permissions and alert mark. A reader of the fields therefore never
    // sees the new token beside the old device's data.
    f.file.device_id.reset();
    f.file.relay.reset();
    f.file.vault_key.reset();
    f.file.allow_agent = false;
    f.file.allow_shell = false;
    f.file.guest = false;
    f.file.alert_seen.reset();
    f.device.reset();
    f.last_device_record.reset();
    account.save(f);
    return link;
  });
  // Out of the state already, so nothing else can reach it; stopped outside the lock.
  if (old_link) old_link->abort();
  // 4.
  log::info(kTarget, kSignedInLog);
  // 5.
  auto registered = co_await register_device(app, true);
  if (!registered) {
    // The session is already stored here. A 401 means the server refuses the new token, so the
    // sign-in fails with it. Any other failure, such as a lost connection, is only logged, and the
    // sign-in goes on with the device unregistered.
    if (registered.error().status == kUnauthorized) co_return kestrune::err(std::move(registered).error());
    log::info(kTarget, kCannotRegisterYetLog, {{"error", registered.error().detail}});
  }
  // 6 to 8.
  start_link(app);
  emit_status(app);
  co_return account.status();
}

core::runtime::Task<Result<AccountStatus, AccountError>> login(shell::AppHandle app, std::string server,
                                                              std::string email, std::string password) {
  json::Value body = json::Value::object();
  body.set("email", trimmed(email));
  std::string kept;
  // password is empty of its secret after this line; kept holds the copy for the vault.
  body.set("password", password_member(password, kept));
  return sign_in(std::move(app), std::move(server), kLoginPath, std::move(body), std::move(kept));
}

core::runtime::Task<Result<AccountStatus, AccountError>> login_code(shell::AppHandle app, std::string server,
                                                                   std::string mfa_token, std::string code,
                                                                   std::string password) {
  // The password is not sent here: it only opens the vault afterwards.
  json::Value body = json::Value::object();
  body.set("code", trimmed(code));
  // The token comes from an earlier answer: account_error_from_response puts an mfa_token into the
  // error when the server sends one.
  body.set("mfa_token", std::move(mfa_token));
  std::string kept = held_copy(password);
  wipe_text(password);
  return sign_in(std::move(app), std::move(server), kLoginCodePath, std::move(body), std::move(kept));
}

core::runtime::Task<Result<AccountStatus, AccountError>> signup(shell::AppHandle app, std::string server,
                                                               std::string email, std::string password,
                                                               std::string name) {
  json::Value body = json::Value::object();
  body.set("email", trimmed(email));
  // A name of blanks only is left out of the body rather than sent empty.
  if (std::string n = trimmed(name); !n.empty()) body.set("name", std::move(n));
  std::string kept;
  body.set("password", password_member(password, kept));
  return sign_in(std::move(app), std::move(server), kSignupPath, std::move(body), std::move(kept));
}

core::runtime::Task<AccountStatus> logout(shell::AppHandle app) {
  // 1, 2: the server's answer, whatever it is, changes nothing here.
  if (auto session = state(app).session()) {
    // The call is made directly and not through request, whose handling of a 401 would run
    // session_ended ahead of the sign-out below. Without a session the server is not asked, and
    // the local sign-out still runs.
    auto [base, token] = std::move(*session);
    std::optional<std::string> bearer(std::move(token));
    std::optional<json::Value> no_body;
    (void)co_await api::call(client_slot(app), "POST", std::move(base), std::string(kLogoutPath), std::move(bearer),
                             std::move(no_body));
  }
  // 3 to 5.
  sign_out_local(app);
  log::info(kTarget, kSignedOutLog);
  // Read after the sign-out, so the page gets the cleared state.
  co_return state(app).status();
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
