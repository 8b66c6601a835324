/*
 * Connects the page's unlock and reset commands to the vault flows. A flow yields only success or
 * an error, so status_after waits for it and builds the reply from the account's status.
 */
#include "app/account/vault_commands.hpp"

#include <string>
#include <utility>

#include "app/account/account.hpp"
#include "app/account/vault/flows.hpp"

namespace kestrune::app::account {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// The status is read after the flow has finished, so the reply shows the state it left behind. A
// failed flow returns its error and no status.
template <class R>
core::runtime::Task<Answer<R>> status_after(shell::AppHandle app, core::runtime::Task<Result<void, AccountError>> flow) {
  auto r = co_await std::move(flow);
  if (!r) co_return kestrune::err(std::move(r).error());
  co_return Reply::of(state(app).status());
}

}  // namespace

void register_vault_commands(commands::Registry& registry, const shell::AppHandle& app) {
  // The handler uses the captured handle; the one passed by the dispatcher is ignored.
  registry.set<rows::account_vault_unlock>([app](commands::AppHandle, std::string password) {
    return status_after<rows::account_vault_unlock>(app, vault::open(app, std::move(password), false));
  });
  registry.set<rows::account_vault_reset>([app](commands::AppHandle, std::string password) {
    return status_after<rows::account_vault_reset>(app, vault::reset(app, std::move(password)));
  });
  register_data_commands(registry, app);
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
