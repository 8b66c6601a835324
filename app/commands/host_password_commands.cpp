#include "app/commands/host_password_commands.hpp"

#include <memory>
#include <string>

#include "app/state/app_state.hpp"
#include "kestrune-core/service/password.hpp"

namespace kestrune::app::commands {

namespace {

using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

Task<Answer<rows::session_password>> current_password(StatePtr st) {
  co_return Reply::of(st->session_password->get());
}

Task<Answer<rows::new_password>> replace_password(StatePtr st) {
  // Made before the lock, which is held only for the swap; the caller shows
  // the result itself, so no event goes out.
  std::string fresh = core::service::generate_password();
  st->session_password->set(fresh);
  co_return Reply::of(fresh);
}

}  // namespace

void register_host_password_commands(Registry& registry) {
  registry.set<rows::session_password>([](StatePtr st) { return current_password(std::move(st)); });
  registry.set<rows::new_password>([](StatePtr st) { return replace_password(std::move(st)); });
}

}  // namespace kestrune::app::commands
