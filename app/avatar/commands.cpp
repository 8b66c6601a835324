/*
 * Serves the page's request for the device's own picture. Registration stores a handler holding
 * the sources; each call starts a coroutine that reads the mode, runs the lookup through
 * run_blocking and turns its outcome into a reply.
 */
#include "app/avatar/commands.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app/state/app_state.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::avatar {

namespace {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Answer<rows::self_avatar>> self_avatar(std::shared_ptr<state::AppState> st, std::optional<Sources> sources) {
  // Copied under the settings' lock, which is not held for the work.
  const std::string mode = st->settings->with([](const core::config::Config& c) { return c.avatar_mode; });
  // The closure owns its mode and sources, so the work depends on no settings object while it
  // runs.
  auto work = [mode, sources = std::move(sources)]() -> std::optional<std::string> {
    try {
      return own_picture_data_url(mode, sources);
    } catch (const std::exception&) {
      // An exception thrown by the lookup becomes an empty optional here, which the coroutine
      // answers with null.
      return std::nullopt;
    }
  };
  auto url = co_await core::runtime::run_blocking(std::move(work));
  if (!url) co_return Reply::null();
  co_return Reply::of(*url);
}

#pragma GCC diagnostic pop

}  // namespace

void register_commands(commands::Registry& registry, std::optional<Sources> sources) {
  registry.set<rows::self_avatar>([sources](commands::AppHandle, std::shared_ptr<state::AppState> st) {
    return self_avatar(std::move(st), sources);
  });
}

}  // namespace kestrune::app::avatar
