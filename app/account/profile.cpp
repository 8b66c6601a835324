/*
 * Renames the signed-in user on the account server and takes over the user it answers with. The
 * stored user is replaced and saved in one account.with step, before the status is emitted and
 * returned.
 */
#include "app/account/profile.hpp"

#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "app/account/user.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::account {

namespace json = core::json;

core::runtime::Task<Result<AccountStatus, AccountError>> set_name(shell::AppHandle app, std::string name) {
  json::Value body = json::Value::object();
  body.set("name", std::string(core::text::trim(name)));
  auto answer = co_await request(app, "PATCH", std::string(kMePath), std::move(body));
  if (!answer) co_return kestrune::err(std::move(answer).error());
  Account& account = state(app);
  if (const json::Value* u = answer.value().find("user")) {
    // An accepted answer without a readable user keeps the stored one and still counts as success.
    if (auto user = read_user(*u); user.ok()) {
      account.with([&](Account::Fields& f) {
        f.file.user = std::move(user).value();
        account.save(f);
      });
    }
  }
  emit_status(app);
  co_return account.status();
}

}  // namespace kestrune::app::account
