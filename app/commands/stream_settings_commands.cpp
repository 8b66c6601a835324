/*
 * Checks the stream settings sent by the page and stores them whole in the application state; a
 * refused record is answered with the reason and changes nothing.
 */
#include "app/commands/stream_settings_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/state/app_state.hpp"

namespace kestrune::app::commands {

namespace {

using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

Task<Answer<rows::set_stream_settings>> store_stream_settings(StatePtr st, state::StreamSettings cfg) {
  // A refusal keeps the record the next stream start would have used.
  if (auto refused = cfg.validate()) co_return kestrune::err(std::string(*refused));
  // Reached only after the check has passed, so a record stored here is one that validate accepts.
  st->stream_settings->set(std::move(cfg));
  co_return Reply::null();
}

}  // namespace

void register_stream_settings_commands(Registry& registry) {
  registry.set<rows::set_stream_settings>([](StatePtr st, state::StreamSettings cfg) {
    return store_stream_settings(std::move(st), std::move(cfg));
  });
}

}  // namespace kestrune::app::commands
