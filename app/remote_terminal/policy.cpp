#include "app/remote_terminal/policy.hpp"

#include "app/account/account.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/config.hpp"

namespace kestrune::app::remote_terminal {

std::optional<std::string> terminal_allowed(const shell::AppHandle& app) {
  // The account's lock is taken and let go before the settings' (never one inside the other).
  bool guest = false;
  if (app.states) {
    if (auto account = app.states->try_get<account::Account>()) guest = account->is_guest();
  }
  // Without settings the defaults hold.
  core::config::Config defaults;
  bool on = guest ? defaults.guest_terminal : defaults.allow_terminal;
  if (auto st = app.states ? app.states->try_get<state::AppState>() : nullptr; st && st->settings) {
    on = st->settings->with(
        [guest](const core::config::Config& c) { return guest ? c.guest_terminal : c.allow_terminal; });
  }
  if (on) return std::nullopt;
  return std::string(kReasonOff);
}

std::optional<std::string> policy(const shell::AppHandle& app, const host::SessionRegistry& registry,
                                  std::uint64_t sid) {
  // A copy under the registry's lock; the settings are read after it.
  const std::optional<host::RegistryEntry> entry = registry.get(sid);
  if (!entry) return std::string(kReasonSession);
  if (entry->view_only) return std::string(kReasonViewOnly);
  if (entry->no_files) return std::string(kReasonNotAllowed);
  if (entry->game_mode) return std::string(kReasonGame);
  return terminal_allowed(app);
}

}  // namespace kestrune::app::remote_terminal
