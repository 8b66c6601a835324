/*
 * Connects the clipboard client to the application: it builds the hooks the client calls back
 * through and registers the cancel and take commands. A take runs as a coroutine over `clip_take`
 * and answers with JSON text or the failure text.
 */
#include "app/clipboard/client_app.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::clipboard {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Parameters are taken by value so the coroutine frame owns them across the suspension, after the
// calling handler has returned.
Task<Answer<rows::clip_take>> take_command(ClipApp app, std::uint64_t id, std::uint32_t clip, std::string mode) {
  auto taken = co_await clip_take(std::move(app), id, clip, std::move(mode));
  if (!taken) co_return kestrune::err(std::move(taken.error()));
  auto list = core::json::Value::array();
  for (auto& p : taken.value()) list.push_back(core::json::Value(std::move(p)));
  co_return Reply{list.to_text()};
}

}  // namespace

ClipApp clip_app(const shell::AppHandle& app) {
  ClipApp clip;
  clip.emit = [app](std::string_view event, const core::json::Value& payload) { shell::emit_all(app, event, payload); };
  // Without an `AppState` the hook stays empty, which the client reads as never view-only.
  if (auto st = app.states ? app.states->try_get<state::AppState>() : nullptr) {
    clip.view_only = [st](std::uint64_t id) {
      // An empty result from the session lookup counts as not view-only.
      return play::with_session(*st, id, [](play::PlaySession& s) { return s.view_only(); }).value_or(false);
    };
  }
  return clip;
}

void register_clip_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::clip_cancel>([](std::uint64_t id) -> Answer<rows::clip_cancel> {
    clip_cancel(id);
    // `clip_cancel` returns nothing, so the reply is null whether or not the session had a record.
    return Reply::null();
  });
  registry.set<rows::clip_take>([app](commands::AppHandle, std::uint64_t id, std::uint32_t clip, std::string mode) {
    // Building the hooks on each call looks up `AppState` at that moment, not at registration.
    return take_command(clip_app(app), id, clip, std::move(mode));
  });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::clipboard
