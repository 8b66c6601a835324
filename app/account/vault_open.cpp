/*
 * Passes the password to the open_vault hook when one is set; without a hook nothing is opened and
 * only the wipe happens.
 */
#include "app/account/vault_open.hpp"

#include "app/account/account.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::app::account {

void spawn_vault_open(const shell::AppHandle& app, std::string& password) {
  if (auto hook = state(app).hooks().open_vault) hook(app, std::move(password));
  wipe_text(password);
}

}  // namespace kestrune::app::account
