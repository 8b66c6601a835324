/*
 * Connects the page's account commands to the tasks that carry them out and turns their results
 * into replies. Each handler uses the application handle captured at registration and ignores the
 * one passed with the call. Tasks that can fail go through status_answer(), those that give a bare
 * status through plain_status(), and both end in the account status the page shows. Setting a
 * guest password and the machine access commands have answers of their own.
 */
#include "app/account/account_commands.hpp"

#include <string>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/consent.hpp"
#include "app/account/guest_mode.hpp"
#include "app/account/profile.hpp"
#include "app/account/sign_in.hpp"
#include "app/account/vault_open.hpp"

namespace kestrune::app::account {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using Status = Result<AccountStatus, AccountError>;

namespace {

// Takes the task by value, so the wrapping coroutine owns it until it has finished. An
// AccountError is passed on unchanged.
template <class R>
core::runtime::Task<Answer<R>> status_answer(core::runtime::Task<Status> task) {
  auto r = co_await std::move(task);
  if (!r) co_return kestrune::err(std::move(r).error());
  co_return Reply::of(r.value());
}

// For tasks whose result is the status itself, such as logout and leaving guest mode: there is no
// error branch because their type carries none.
template <class R>
core::runtime::Task<Answer<R>> plain_status(core::runtime::Task<AccountStatus> task) {
  co_return Reply::of(co_await std::move(task));
}

// Wraps the synchronous status read in a task so that plain_status() can serve it like the others.
// The handle is taken by value and lives in the coroutine frame.
core::runtime::Task<AccountStatus> current_status(shell::AppHandle app) { co_return state(app).status(); }

// Success is answered with null and not with a status, so the reply itself does not tell the page
// what the account looks like now.
core::runtime::Task<Answer<rows::account_guest_set_password>> set_password_answer(shell::AppHandle app,
                                                                                   std::string password) {
  auto r = co_await guest_set_password(std::move(app), std::move(password));
  if (!r) co_return kestrune::err(std::move(r).error());
  co_return Reply::null();
}

// The value is turned into JSON text here and handed to Reply directly, without Reply::of.
core::runtime::Task<Answer<rows::machine_access_status>> access_status() {
  co_return Reply{machine_access_status().to_text()};
}

// Refuses on every call; the handler drops the requested value before it gets here.
core::runtime::Task<Answer<rows::machine_access_set>> access_set() {
  co_return kestrune::err(machine_access_refusal());
}

}  // namespace

void register_account_commands(commands::Registry& registry, const shell::AppHandle& app) {
  // The sign-in tasks own the password from here; a short one's bytes stay
  // in a moved-from text, so each body wipes its own argument.
  registry.set<rows::account_login>([app](commands::AppHandle, std::string server, std::string email,
                                          std::string password) {
    auto task = login(app, std::move(server), std::move(email), std::move(password));
    // The wipe has to come after the call that moves the password into the task; done earlier, the
    // task would receive the wiped text.
    wipe_text(password);
    return status_answer<rows::account_login>(std::move(task));
  });
  registry.set<rows::account_login_code>([app](commands::AppHandle, std::string server, std::string mfa_token,
                                               std::string code, std::string password) {
    auto task = login_code(app, std::move(server), std::move(mfa_token), std::move(code), std::move(password));
    wipe_text(password);
    return status_answer<rows::account_login_code>(std::move(task));
  });
  registry.set<rows::account_signup>([app](commands::AppHandle, std::string server, std::string email,
                                           std::string password, std::string name) {
    auto task = signup(app, std::move(server), std::move(email), std::move(password), std::move(name));
    wipe_text(password);
    return status_answer<rows::account_signup>(std::move(task));
  });
  registry.set<rows::account_logout>(
      [app](commands::AppHandle) { return plain_status<rows::account_logout>(logout(app)); });
  registry.set<rows::account_status>(
      [app](commands::AppHandle) { return plain_status<rows::account_status>(current_status(app)); });
  registry.set<rows::account_set_name>([app](commands::AppHandle, std::string name) {
    return status_answer<rows::account_set_name>(set_name(app, std::move(name)));
  });
  registry.set<rows::account_set_allow_agent>([app](commands::AppHandle, bool allow) {
    // Both permission switches share set_agent_consent(), and the key passed in decides which one
    // changes.
    return status_answer<rows::account_set_allow_agent>(set_agent_consent(app, std::string(kAllowAgentKey), allow));
  });
  registry.set<rows::account_set_allow_shell>([app](commands::AppHandle, bool allow) {
    return status_answer<rows::account_set_allow_shell>(set_agent_consent(app, std::string(kAllowShellKey), allow));
  });
  registry.set<rows::account_guest_start>([app](commands::AppHandle, std::string server) {
    return status_answer<rows::account_guest_start>(guest_start(app, std::move(server)));
  });
  registry.set<rows::account_guest_leave>(
      [app](commands::AppHandle) { return plain_status<rows::account_guest_leave>(guest_leave(app)); });
  registry.set<rows::account_guest_set_password>([app](commands::AppHandle, std::string password) {
    return set_password_answer(app, std::move(password));
  });
  registry.set<rows::machine_access_status>([](commands::AppHandle) { return access_status(); });
  registry.set<rows::machine_access_set>([](commands::AppHandle, bool) { return access_set(); });
}

}  // namespace kestrune::app::account
