#include "app/play/stop.hpp"

#include <system_error>
#include <utility>

#include "app/commands/builtin.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/controllers/controllers.hpp"
#include "app/host/lan_discovery.hpp"
#include "app/play/play_session.hpp"
#include "app/play/start.hpp"
#include "app/recording/client.hpp"
#include "app/session_cmds/display_choice.hpp"
#include "app/process/media_job.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::play {

namespace runtime = core::runtime;
using runtime::Task;

void reap_child_detached(platform::ChildRecord child) {
  auto owned = std::make_shared<platform::ChildRecord>(std::move(child));
  runtime::spawn_blocking([owned] {
    process::kill_and_reap(*owned);
    // Its handles close with it.
    *owned = platform::ChildRecord{};
  });
}

std::vector<std::filesystem::path> take_temp_files(startup::TempFiles& files) { return files.take(); }

namespace {

// Killed and reaped on the blocking pool; the caller waits.
Task<> kill_and_wait(platform::ChildRecord child) {
  auto owned = std::make_shared<platform::ChildRecord>(std::move(child));
  auto job = [owned] {
    process::kill_and_reap(*owned);
    *owned = platform::ChildRecord{};
    return true;
  };
  (void)co_await runtime::run_blocking(std::move(job));
}

}  // namespace

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<> stop_play(shell::AppHandle app, std::shared_ptr<state::AppState> st, std::uint64_t id) {
  // 1. Out of the table: lookups from here on find nothing.
  std::shared_ptr<PlaySession> session = remove_session(*st, id);

  // 2. The viewer-side recording ends in the background.
  recording::end_with_reason(app, id, false);

  // 3. The display-switch gate's entry: a held-back switch finds it gone.
  session_cmds::forget_monitor_switch(id);
  // 4. The session's controller and device locks.
  controllers::release_locks(id);

  // 5. The active session mark, only when it is still this one.
  std::uint64_t expected = id;
  st->active_play_session->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);

  // 6.
  if (!session) co_return;

  // 7. The session's tasks end at their next pass.
  session->running->store(false, std::memory_order_release);

  // 8. The relays: their tasks end, the pages' connections close.
  session->video_relay.reset();
  session->audio_relay.reset();
  session->relay_tasks.reset();

  // 9. The microphone capture, waited for.
  std::optional<platform::ChildRecord> mic;
  {
    std::scoped_lock hold(session->mic_child->mu);
    mic = std::exchange(session->mic_child->child, std::nullopt);
  }
  if (mic) co_await kill_and_wait(std::move(*mic));

  // 10, 11. The players, in the background.
  if (auto player = std::exchange(session->fallback_player, std::nullopt)) reap_child_detached(std::move(*player));
  if (auto viewer = std::exchange(session->viewer_program, std::nullopt)) reap_child_detached(std::move(*viewer));

  // 12. The spare child, waited for.
  if (auto spare = std::exchange(session->spare_child, std::nullopt)) co_await kill_and_wait(std::move(*spare));

  // 13. The temporary files; one already gone is no matter.
  for (const auto& path : take_temp_files(*session->temp_files)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }

  // 14. The rest: the queues close with their last sender.
  session.reset();
}

namespace {

Task<commands::Answer<commands::rows::stop_stream>> stop_body(shell::AppHandle app,
                                                              std::shared_ptr<state::AppState> st, std::uint64_t id) {
  co_await stop_play(std::move(app), std::move(st), id);
  co_return commands::Reply::null();
}

}  // namespace

void register_play_commands(commands::Registry& registry, shell::AppHandle app) {
  commands::register_start_remote_play(
      registry, [app](commands::AppHandle, std::shared_ptr<state::AppState> state, std::string target,
                      std::uint16_t port, std::string codec, std::string encoder, bool gamepad, bool game_mode,
                      std::optional<std::string> quality, bool touchpad_as_mouse,
                      std::optional<std::uint32_t> display_idx, std::optional<std::int64_t> window_hwnd,
                      std::optional<std::string> password, std::optional<std::string> link_id)
                      -> Task<kestrune::Result<commands::PlayStartInfo, std::string>> {
        StartArgs args;
        args.target = std::move(target);
        args.port = port;
        args.codec = std::move(codec);
        args.encoder = std::move(encoder);
        args.gamepad = gamepad;
        args.game_mode = game_mode;
        args.quality = std::move(quality);
        args.touchpad_as_mouse = touchpad_as_mouse;
        args.display_idx = display_idx;
        args.window_hwnd = window_hwnd;
        args.password = std::move(password);
        args.link_id = std::move(link_id);
        // A connect by device id tries the LAN table first while discovery runs.
        StartDeps deps;
        deps.discovery = host::lan_discovery_of(state->discovery);
        return start_remote_play(app, std::move(state), std::move(args), std::move(deps));
      });
  registry.set<commands::rows::stop_stream>(
      [app](commands::AppHandle, std::shared_ptr<state::AppState> state,
            std::uint64_t id) -> Task<commands::Answer<commands::rows::stop_stream>> {
        return stop_body(app, std::move(state), id);
      });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::play
