#pragma once
// The stream controls of a running play session: each builds one change and
// queues it for the session's hold task, which applies it to the request it
// keeps and asks the host for a whole new stream. Nothing here talks to the
// host; the screen adaptation also restarts the viewer program, and the key
// frame request goes out on the session's data queue instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/play/stream_settings/change.hpp"
#include "app/session_cmds/renderer_restart.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_cmds {

using play::stream_settings::StreamSettingsChange;

inline constexpr std::string_view kChannelClosed = "channel closed";

// "latency" and "quality" exactly; every other text balanced.
core::service::wire::QualityPreset quality_preset(std::string_view text);

// The change of set_play_adapt: a size only when on and both sides are non-zero.
StreamSettingsChange adapt_change(std::uint32_t w, std::uint32_t h, bool on);

// Queues the change, waiting for room; the text of "err.session" when no
// session has the id, "channel closed" when its hold task has ended.
core::runtime::Task<Result<void, std::string>> send_stream_change(std::shared_ptr<state::AppState> state,
                                                                  std::uint64_t id, StreamSettingsChange change);

// What a settings change of a play session goes through: its settings queue
// and the codec its viewer program plays (empty: none runs); none without the session.
struct ChangeTarget {
  std::string codec;
  core::runtime::Sender<StreamSettingsChange> tx;
};
std::optional<ChangeTarget> change_target(state::AppState& state, std::uint64_t id);

// Queues the change, then restarts the viewer program for the session's
// codec when it has one. A closed channel is "err.session" here too; the
// restart's outcome is not part of the result.
core::runtime::Task<Result<void, std::string>> send_change_and_respawn(shell::AppHandle app,
                                                                       std::shared_ptr<state::AppState> state,
                                                                       std::uint64_t id, StreamSettingsChange change,
                                                                       RestartEnvironment env = {});

// Queues the protocol's key frame request (a MediaNack of [0]) on the data queue.
core::runtime::Task<Result<void, std::string>> request_play_keyframe(std::shared_ptr<state::AppState> state,
                                                                     std::uint64_t id);

// Asks the host to restart its computer (RestartHost on the data queue,
// waiting for room); the host's answer comes back as a message of its own.
core::runtime::Task<Result<void, std::string>> host_restart(std::shared_ptr<state::AppState> state, std::uint64_t id);

}  // namespace kestrune::app::session_cmds
