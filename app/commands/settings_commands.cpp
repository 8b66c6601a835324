/*
 * Reads and replaces the application's settings for the page. A replacement goes through fixed
 * steps: the new record is made from the current one and the page's, put in the shared cell and
 * written to disk, and then the account update and the port mapping sync follow. A failed write
 * ends the command with the error's text, so those last two run only for a record that was stored.
 */
#include "app/commands/settings_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/account/device_registration.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::commands {

namespace {

using core::config::Config;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

constexpr std::string_view kCommandsLogTarget = "kestrune_app::commands";

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::get_config>> read_settings(StatePtr st) {
  // The record itself is never logged: it holds the permanent password.
  core::log::info(kCommandsLogTarget, kGetConfigLog);
  co_return Reply{st->settings->get().to_compact_text()};
}

Task<Answer<rows::set_config>> store_settings(shell::AppHandle app, StatePtr st, Config sent,
                                              std::shared_ptr<const PortMappingSync> sync) {
  bool name_changed = false;
  Config next;
  st->settings->with([&](Config& current) {
    next = core::config::accept_settings(current, std::move(sent));
    // Compared before the assignment below overwrites the old name. Both sides are trimmed, so
    // "desk" and "desk " count as the same name.
    name_changed = core::text::trim(current.device_name) != core::text::trim(next.device_name);
    // The running application takes the new values even when the save fails.
    current = next;
  });
  // `next` is a copy of its own, so the file is written outside the callback on the cell.
  if (auto saved = next.save(core::config::config_file_path(app.env)); !saved) {
    co_return kestrune::err(saved.error().message());
  }
  account::spawn_device_update(app, name_changed);
  // An empty std::function throws when called, hence the test.
  if (*sync) co_await (*sync)(app);
  co_return Reply::null();
}

#pragma GCC diagnostic pop

}  // namespace

void register_settings_commands(Registry& registry, const shell::AppHandle& app, PortMappingSync sync) {
  // Each running store holds a share of this function, which keeps it alive across the suspended
  // await.
  auto shared_sync = std::make_shared<const PortMappingSync>(std::move(sync));
  registry.set<rows::get_config>([](StatePtr st) { return read_settings(std::move(st)); });
  registry.set<rows::set_config>([app, shared_sync](AppHandle, StatePtr st, Config sent) {
    return store_settings(app, std::move(st), std::move(sent), shared_sync);
  });
}

}  // namespace kestrune::app::commands
