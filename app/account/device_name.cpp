/*
 * Finds a presentable name for this device and for its user by going down a list of sources until
 * one is usable. The device name comes from the settings, then from the machine, and finally from
 * the user name. The user name ends in a fixed text, so neither result is blank.
 */
#include "app/account/device_name.hpp"

#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/text/text.hpp"
#include "platform/user_names.hpp"

namespace kestrune::app::account {

// A blank name counts as a default one, which is what sends device_name on to its next source.
bool is_default_device_name(std::string_view name) {
  const auto trimmed = core::text::trim(name);
  return trimmed.empty() || core::config::is_default_device_name(trimmed);
}

std::string device_name(const shell::AppHandle& app) {
  std::string chosen;
  if (app.states) {
    if (auto st = app.states->try_get<state::AppState>())
      chosen = std::string(core::text::trim(st->settings->with([](const core::config::Config& c) { return c.device_name; })));
  }
  if (!is_default_device_name(chosen)) return chosen;
  std::string machine = core::config::Config::default_config().device_name;
  if (!is_default_device_name(machine)) return machine;
  return device_user_name();
}

std::string device_user_name() {
  auto valid = [](const std::optional<std::string>& s) { return s && core::text::is_valid_utf8(*s); };
  auto full = platform::user_full_name();
  std::string name;
  if (valid(full)) {
    name = *full;
  } else if (auto login = platform::user_login_name(); valid(login)) {
    name = *login;
  } else {
    name = std::string(kUnknownUser);
  }
  // A full name of spaces only is valid UTF-8 and gets this far, so the login name is tried next.
  // A usable name is returned untrimmed: " Ann " keeps its spaces.
  if (!core::text::trim(name).empty()) return name;
  auto login = platform::user_login_name();
  std::string again = valid(login) ? *login : std::string(kUnknownUser);
  if (!core::text::trim(again).empty()) return again;
  return std::string(kFallbackUserName);
}

}  // namespace kestrune::app::account

namespace kestrune::app::account {

void register_device_name_commands(commands::Registry& registry) {
  registry.set<commands::rows::device_user_name>(
      []() -> commands::Answer<commands::rows::device_user_name> { return commands::Reply::of(device_user_name()); });
}

}  // namespace kestrune::app::account
