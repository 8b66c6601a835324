/*
 * Turns guest mode on and off and sets the password peers give to a guest device. Starting is
 * refused while the account holds a sign-in token, and leaving runs the local sign-out, or nothing
 * when guest mode is already off. The password can be changed only while guest mode is on.
 */
#include "app/account/guest_mode.hpp"

#include "app/account/account.hpp"
#include "app/account/api/client.hpp"
#include "app/account/connect_password.hpp"
#include "app/account/server.hpp"
#include "app/account/sign_out.hpp"
#include "app/account/vault_open.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::account {

namespace log = core::log;

core::runtime::Task<Result<AccountStatus, AccountError>> guest_start(shell::AppHandle app, std::string server) {
  Account& account = state(app);
  const std::string base = server_base(server, account.env());
  // Everything a guest sends later (its guest key included) would go there in clear.
  if (auto url = api::parse_url(base); url && !url->tls && !api::is_local_host(url->host))
    co_return kestrune::err(AccountError::from_message(std::string(api::kPlainHttpRefused)));
  // 1, 2 under one hold, so a sign-in cannot come between the check and the record.
  const bool signed_in = account.with([&](Account::Fields& f) {
    if (f.file.token) return true;
    // A machine already in guest mode keeps its file untouched, so a second start naming another
    // server does not move it there.
    if (!f.file.guest) {
      // The file is replaced whole, so no field of an earlier account carries over into guest
      // mode.
      core::config::AccountFile fresh;
      fresh.server = base;
      fresh.guest = true;
      f.file = std::move(fresh);
      account.save(f);
    }
    return false;
  });
  if (signed_in) co_return kestrune::err(AccountError::from_message(std::string(kSignOutFirstText)));
  // 3 to 5.
  log::info(kTarget, kGuestModeOnLog);
  guest_password_from_env(app);
  emit_status(app);
  co_return account.status();
}

core::runtime::Task<AccountStatus> guest_leave(shell::AppHandle app) {
  if (state(app).is_guest()) {
    sign_out_local(app);
    log::info(kTarget, kGuestModeOffLog);
  }
  co_return state(app).status();
}

core::runtime::Task<Result<void, AccountError>> guest_set_password(shell::AppHandle app, std::string password) {
  // The guard refers to the parameter itself, so each co_return below, the refusals included,
  // wipes it on the way out.
  struct Wipe {
    std::string& text;
    ~Wipe() { wipe_text(text); }
  } wipe{password};
  if (!state(app).is_guest()) co_return kestrune::err(AccountError::from_message(std::string(kGuestModeOffText)));
  auto checked = check_default_password(password);
  if (!checked) co_return kestrune::err(AccountError::from_message(std::move(checked).error()));
  // Taken before the value is moved on; an empty password after the check means the default
  // password is removed.
  const bool removed = checked.value().empty();
  if (auto set = set_connect_password(app, std::move(checked).value()); !set)
    co_return kestrune::err(AccountError::from_message(std::move(set).error()));
  log::info(kTarget, kGuestPasswordChangedLog, {{"removed", removed}});
  co_return Result<void, AccountError>{};
}

}  // namespace kestrune::app::account
