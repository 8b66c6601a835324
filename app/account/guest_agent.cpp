/*
 * Makes the guest machine's calls under its guest key and puts the guest record from an answer
 * back into the account through store_guest_record. The consent push and the claim both go through
 * guest_request, which looks the key up at the moment of the call. The turn-off carries its own
 * credentials instead, so it does not depend on what the account still holds by the time it runs.
 * install_hooks hands that turn-off to the account as a hook.
 */
#include "app/account/guest_agent.hpp"

#include "app/account/api/call.hpp"
#include "app/account/user.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/log/log.hpp"

// GCC 12 misreads the sized delete of the claim task's coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::account::guest_agent {

namespace json = core::json;
namespace log = core::log;
using core::runtime::Task;

Task<Result<json::Value, AccountError>> guest_request(shell::AppHandle app, std::string method, std::string path,
                                                      std::optional<json::Value> body) {
  auto credentials = guest_credentials(app);
  if (!credentials) co_return kestrune::err(AccountError::from_message(std::string(i18n::tr("guest.aiNoKey"))));
  auto answer = co_await api::call(client_slot(app), std::move(method), std::move(credentials->base), std::move(path),
                                   std::move(credentials->key), std::move(body));
  // The call's error becomes an AccountError here; link::run reads its status to tell a refused
  // key from other failures.
  if (!answer) co_return kestrune::err(account_error_from_response(answer.error()));
  co_return std::move(answer).value();
}

Task<Result<void, AccountError>> push_guest_settings(shell::AppHandle app) {
  // Both flags are read under one hold, so they belong together. A stored allow_shell without
  // allow_agent goes out as false for both.
  const auto [allow_agent, allow_shell] = state(app).with([](Account::Fields& f) {
    return std::pair<bool, bool>(f.file.allow_agent, f.file.allow_agent && f.file.allow_shell);
  });
  json::Value body = json::Value::object();
  body.set("allow_agent", allow_agent);
  body.set("allow_shell", allow_shell);
  auto answer = co_await guest_request(app, "PUT", std::string(kGuestPath), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  const json::Value* guest = answer.value().find("guest");
  // An answer without "guest" still reaches store_guest_record, as a null value.
  const json::Value record = guest ? *guest : json::Value();
  store_guest_record(app, record);
  co_return Result<void, AccountError>();
}

void turn_off_guest_agent(const shell::AppHandle& app, GuestCredentials credentials) {
  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so the
  // closure itself is moved into spawn. The client slot is held by address and must outlive the
  // task.
  auto task = [slot = &client_slot(app), credentials = std::move(credentials)]() -> Task<> {
    json::Value body = json::Value::object();
    body.set("allow_agent", false);
    body.set("allow_shell", false);
    auto answer = co_await api::call(*slot, "PUT", credentials.base, std::string(kGuestPath), credentials.key,
                                     std::move(body));
    if (!answer) log::info(kTarget, kCannotTurnOffLog, {{"error", api::error_text(answer.error())}});
  };
  core::runtime::spawn(std::move(task), "guest agent turn-off");
}

Task<> accept_claim(shell::AppHandle app, ClaimRequest claim) {
  // Stays empty on success; any text in it is a refusal, which is logged and sent to the viewer.
  std::string outcome;
  if (claim.view_only) {
    outcome = i18n::tr("guest.aiViewOnly");
  } else if (!state(app).is_guest()) {
    outcome = i18n::tr("guest.aiNotGuest");
  } else if (!state(app).allow_agent()) {
    outcome = i18n::tr("guest.aiOff");
  } else {
    json::Value body = json::Value::object();
    body.set("token", std::move(claim.token));
    auto answer = co_await guest_request(app, "POST", std::string(kClaimsPath), std::move(body));
    if (!answer) {
      AccountError e = std::move(answer).error();
      // With no detail and status 500 the text is kAnsweredPrefix, then "500" and a full stop;
      // with no status, "an error" takes the number's place.
      outcome = std::move(e.detail);
      // An empty text would read as success to the viewer.
      if (outcome.empty())
        outcome = std::string(api::kAnsweredPrefix) + (e.status ? std::to_string(*e.status) : std::string("an error")) + ".";
    } else {
      const json::Value& v = answer.value();
      // Used for the log line alone: an answer without a usable email still counts as a successful
      // claim.
      std::string email;
      if (const json::Value* account = v.find("account")) {
        if (const json::Value* e = account->find("email"); e && e->is_string()) email = *e->if_string();
      }
      log::info(kClaimLogTarget, kClaimedLog, {{"account", email}});
      const json::Value* guest = v.find("guest");
      store_guest_record(app, guest ? *guest : json::Value());
    }
  }
  if (!outcome.empty()) log::info(kClaimLogTarget, kClaimRefusedLog, {{"sid", claim.sid}, {"error", outcome}});
  // The viewer waits for this answer; a session that ended has nobody to tell.
  core::service::wire::DataMsg reply{core::service::wire::AgentClaimed{std::move(outcome)}};
  const bool sent = co_await claim.outbound.send(std::move(reply));
  (void)sent;
}

void install_hooks(const shell::AppHandle& app) {
  Account& account = state(app);
  // Copied, changed in one entry and set back, so hooks filled earlier by others stay in place.
  Hooks hooks = account.hooks();
  hooks.turn_off_guest_agent = [](const shell::AppHandle& a, GuestCredentials c) { turn_off_guest_agent(a, std::move(c)); };
  account.set_hooks(std::move(hooks));
}

}  // namespace kestrune::app::account::guest_agent
