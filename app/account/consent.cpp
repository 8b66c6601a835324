/*
 * Changes one agent permission on this device first and reports it to the server afterwards. The
 * flag, the stopping of commands, the save and the change count happen in one hold of the account;
 * the status event and the network call follow. A guest goes through its own consent call, a
 * device with a usable id sends a small PATCH, and otherwise a full registration runs. A failed
 * report does not undo the local change.
 */
#include "app/account/consent.hpp"

#include <optional>

#include "app/account/account.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/guest_consent.hpp"
#include "app/account/request.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace log = core::log;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<Result<AccountStatus, AccountError>> set_agent_consent(shell::AppHandle app, std::string key,
                                                                          bool allow) {
  Account& account = state(app);
  const Hooks hooks = account.hooks();
  struct Changed {
    bool refused = false;
    std::optional<std::string> device_id;
    bool guest = false;
    std::uint64_t consent_as_of = 0;
  };
  // 1 to 4 under one hold: the running commands are told to stop before anyone sees the new value.
  const Changed changed = account.with([&](Account::Fields& f) {
    Changed c;
    if (!f.file.token && !f.file.guest) {
      c.refused = true;
      return c;
    }
    (key == kAllowAgentKey ? f.file.allow_agent : f.file.allow_shell) = allow;
    // The test looks at the resulting flags, not at the key: setting allow_shell to true while
    // allow_agent is false still stops the commands.
    if (!f.file.allow_agent) {
      if (hooks.clear_badge_hold) hooks.clear_badge_hold();
      if (hooks.stop_all_commands) hooks.stop_all_commands();
    } else if (!f.file.allow_shell) {
      if (hooks.stop_all_commands) hooks.stop_all_commands();
    }
    account.save(f);
    // The count identifies this change. If it becomes 5 here and another change makes it 6 while
    // the PATCH is out, apply_device_record sees 5 against 6 and ignores the permissions in that
    // answer.
    c.consent_as_of = ++f.consent_changes;
    // A registration already under way read the flags before this change and may reach the server
    // after the PATCH. The mark keeps its older value from being taken as news until a
    // registration with the current count succeeds.
    if (f.registering) f.consent_behind = true;
    c.device_id = f.file.device_id;
    c.guest = f.file.guest && !f.file.token;
    return c;
  });
  if (changed.refused)
    co_return kestrune::err(AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}});
  // 5, 6.
  log::info(kTarget, kConsentChangedLog, {{"key", key}, {"allow", allow}, {"guest", changed.guest}});
  emit_status(app);
  // 7.
  if (changed.guest) {
    co_await guest_agent::apply_consent(app);
    co_return account.status();
  }
  // 8. An id of another form never goes into a path: the full registration runs instead.
  Result<void, AccountError> sent{};
  if (!changed.device_id || !is_usable_device_id(*changed.device_id)) {
    sent = co_await register_device(app, true);
  } else {
    json::Value body = json::Value::object();
    body.set(key, allow);
    auto answer = co_await request(app, "PATCH", std::string(kDevicesPath) + *changed.device_id, std::move(body));
    if (answer) {
      const json::Value* device = answer.value().find("device");
      // An answer without "device" becomes a null value, which apply_device_record drops without
      // touching the state.
      account.apply_device_record(app, device ? *device : json::Value(), changed.consent_as_of);
    } else {
      sent = kestrune::err(std::move(answer).error());
    }
  }
  if (!sent) {
    log::info(kTarget, kCannotSendConsentLog, {{"error", sent.error().detail}});
    // Only a refused session is returned as an error. Other failures are logged and the caller
    // gets the current status, since the local change holds.
    if (sent.error().status == kUnauthorized) co_return kestrune::err(std::move(sent).error());
  }
  co_return account.status();
}

#pragma GCC diagnostic pop

json::Value machine_access_status() {
  json::Value v = json::Value::object();
  v.set("available", false);
  v.set("macService", "unsupported");
  v.set("service", false);
  return v;
}

AccountError machine_access_refusal() { return AccountError::from_message(std::string(kMachineAccessText)); }

}  // namespace kestrune::app::account
