/*
 * Puts requests for a running session on its queues and reports whether they were accepted.
 * Settings changes go to the settings queue, the key frame and host restart requests to the data
 * queue. Each function copies the sender out of the session first and only then waits for room, so
 * a full queue does not block the session table. send_change_and_respawn goes on to restart the
 * viewer program once its change is queued.
 */
#include "app/session_cmds/stream_controls.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"

namespace kestrune::app::session_cmds {

namespace wire = core::service::wire;
namespace change = play::stream_settings::change;
using core::runtime::Task;

wire::QualityPreset quality_preset(std::string_view text) {
  if (text == "latency") return wire::QualityPreset::latency;
  if (text == "quality") return wire::QualityPreset::quality;
  return wire::QualityPreset::balanced;
}

StreamSettingsChange adapt_change(std::uint32_t w, std::uint32_t h, bool on) {
  change::Adapt adapt;
  // 1920 by 1080 with on set gives that size. 1920 by 0, or any size with on false, leaves it
  // unset, which is still a change to be sent.
  if (on && w != 0 && h != 0) adapt.size = std::pair{w, h};
  return adapt;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<Result<void, std::string>> send_stream_change(std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                   StreamSettingsChange change) {
  // The table's lock is held for the clone only, never across the wait for room.
  auto tx = play::with_session(*state, id, [](play::PlaySession& s) { return s.settings_queue; });
  // This error means no session has the id; the one below means the session exists but its queue
  // takes nothing more.
  if (!tx) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  // A session whose hold task never started counts as one whose task ended.
  if (!*tx || !co_await tx->send(std::move(change))) co_return kestrune::err(std::string(kChannelClosed));
  co_return Result<void, std::string>{};
}

std::optional<ChangeTarget> change_target(state::AppState& state, std::uint64_t id) {
  return play::with_session(state, id, [](play::PlaySession& s) {
    ChangeTarget f;
    {
      // The codec's mutex is taken inside the table lookup, in the same order as in
      // respawn_renderer. Code that held this mutex while looking up a session could deadlock with
      // both.
      std::scoped_lock hold(s.renderer_codec->mu);
      f.codec = s.renderer_codec->codec;
    }
    f.tx = s.settings_queue;
    return f;
  });
}

Task<Result<void, std::string>> send_change_and_respawn(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                                        std::uint64_t id, StreamSettingsChange change,
                                                        RestartEnvironment env) {
  auto found = change_target(*state, id);
  if (!found) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  if (!found->tx || !co_await found->tx.send(std::move(change))) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  // An empty codec means no viewer program to restart, and the queued change alone counts as
  // success. The restart comes after the send, so a refused change leaves the program running.
  if (!found->codec.empty()) co_await respawn_renderer(std::move(app), state, id, found->codec, std::move(env));
  co_return Result<void, std::string>{};
}

Task<Result<void, std::string>> request_play_keyframe(std::shared_ptr<state::AppState> state, std::uint64_t id) {
  // Two failures are told apart: the lookup's own error text is passed on, while an absent or
  // closed sender gives "channel closed".
  auto tx = viewer::session_by_id(*state, id);
  if (!tx) co_return kestrune::err(tx.error());
  wire::MediaNack key_request;
  key_request.value = {0};
  wire::DataMsg message{std::move(key_request)};
  if (!*tx || !co_await tx->send(std::move(message)))
    co_return kestrune::err(std::string(kChannelClosed));
  co_return Result<void, std::string>{};
}

Task<Result<void, std::string>> host_restart(std::shared_ptr<state::AppState> state, std::uint64_t id) {
  auto tx = viewer::session_by_id(*state, id);
  if (!tx) co_return kestrune::err(tx.error());
  wire::DataMsg message{wire::RestartHost{}};
  // Success means only that the request was queued.
  if (!*tx || !co_await tx->send(std::move(message))) co_return kestrune::err(std::string(kChannelClosed));
  co_return Result<void, std::string>{};
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_cmds
