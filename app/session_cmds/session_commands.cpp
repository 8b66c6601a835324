/*
 * Binds the commands of a play session to the functions that carry them out. Each handler turns
 * its arguments into a change or an order and passes it to one of a few coroutine templates, which
 * shape the outcome into the row's answer. Stream controls and restarts report errors to the
 * caller, while overlay and pacing orders answer null. Display choice, chat, file and microphone
 * commands are added by their own registration functions on the same registry.
 */
#include "app/session_cmds/session_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/session_cmds/chat_commands.hpp"
#include "app/session_cmds/display_choice.hpp"
#include "app/session_cmds/file_commands.hpp"
#include "app/session_cmds/mic.hpp"
#include "app/session_cmds/overlay_commands.hpp"
#include "app/session_cmds/stream_controls.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::session_cmds {

namespace rows = commands::rows;
namespace change = play::stream_settings::change;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Free coroutines: nothing they use lives in a lambda that may go before the call ends.
template <class Row>
Task<Answer<Row>> answer_of(Task<Result<void, std::string>> work) {
  // Turns a result without a value into the command's answer: the error text is passed on
  // unchanged, and success becomes a null reply.
  auto done = co_await std::move(work);
  if (!done) co_return kestrune::err(std::move(done).error());
  co_return Reply::null();
}

// The answer waits until the change is queued, not until it has been applied, so a null reply says
// nothing about the new stream. Row only picks the answer type.
template <class Row>
Task<Answer<Row>> stream_change(StatePtr st, std::uint64_t id, StreamSettingsChange c) {
  co_return co_await answer_of<Row>(send_stream_change(std::move(st), id, std::move(c)));
}

// The write happens before the answer, but its outcome is not known here, so the page gets null
// even when the session is missing.
template <class Row>
Task<Answer<Row>> overlay(StatePtr st, std::uint64_t id, RendererCommand command) {
  write_renderer_command(*st, id, command);
  co_return Reply::null();
}

// Kept apart from overlay because the switch must also be remembered: set_frame_pacing stores it
// in the view state, from which a restarted program is told again.
template <class Row>
Task<Answer<Row>> pacing(StatePtr st, std::uint64_t id, bool on) {
  set_frame_pacing(*st, id, on);
  co_return Reply::null();
}

}  // namespace

// The handlers that restart the viewer program capture their own copies of app and env, so neither
// argument has to outlive this call.
void register_session_commands(commands::Registry& registry, shell::AppHandle app, RestartEnvironment env) {
  // Stream controls: one change each for the hold task.
  registry.set<rows::set_play_resolution>([](StatePtr st, std::uint64_t id, std::uint32_t w, std::uint32_t h) {
    return stream_change<rows::set_play_resolution>(std::move(st), id, change::Resolution{w, h});
  });
  registry.set<rows::set_play_fps>([](StatePtr st, std::uint64_t id, std::uint32_t fps) {
    return stream_change<rows::set_play_fps>(std::move(st), id, change::Fps{fps});
  });
  registry.set<rows::set_play_bitrate>([](StatePtr st, std::uint64_t id, std::uint32_t kbps) {
    return stream_change<rows::set_play_bitrate>(std::move(st), id, change::Bitrate{kbps});
  });
  registry.set<rows::set_play_quality>([](StatePtr st, std::uint64_t id, std::string quality) {
    // The text is mapped before queuing and cannot be rejected: "latency" and "quality" have their
    // own presets, and a misspelt "Quality" becomes balanced.
    const auto preset = static_cast<std::uint8_t>(quality_preset(quality));
    return stream_change<rows::set_play_quality>(std::move(st), id, change::Quality{preset});
  });
  // The handle passed by the dispatcher is unused, as a plain stream change needs only the state
  // and the id.
  registry.set<rows::set_play_encoder>([](commands::AppHandle, StatePtr st, std::uint64_t id, std::string encoder) {
    return stream_change<rows::set_play_encoder>(std::move(st), id, change::Encoder{std::move(encoder)});
  });
  registry.set<rows::set_play_audio>([](StatePtr st, std::uint64_t id, bool transmit, bool mute) {
    return stream_change<rows::set_play_audio>(std::move(st), id, change::Audio{transmit, mute});
  });

  // The viewer program's restart.
  registry.set<rows::set_play_codec>([app, env](commands::AppHandle, StatePtr st, std::uint64_t id, std::string codec) {
    return answer_of<rows::set_play_codec>(set_play_codec(app, std::move(st), id, std::move(codec), env));
  });
  registry.set<rows::set_play_adapt>(
      [app, env](commands::AppHandle, StatePtr st, std::uint64_t id, std::uint32_t w, std::uint32_t h, bool on) {
        // Switching adaptation off goes the same way as switching it on: adapt_change leaves the
        // size unset, and the change is still queued and followed by a restart.
        return answer_of<rows::set_play_adapt>(
            send_change_and_respawn(app, std::move(st), id, adapt_change(w, h, on), env));
      });
  registry.set<rows::request_play_keyframe>([](StatePtr st, std::uint64_t id) {
    return answer_of<rows::request_play_keyframe>(request_play_keyframe(std::move(st), id));
  });
  registry.set<rows::host_restart>([](StatePtr st, std::uint64_t id) {
    return answer_of<rows::host_restart>(host_restart(std::move(st), id));
  });

  // Overlay and pacing: null whatever happens.
  registry.set<rows::set_frame_pacing>(
      [](StatePtr st, std::uint64_t id, bool on) { return pacing<rows::set_frame_pacing>(std::move(st), id, on); });
  registry.set<rows::render_hint>([](StatePtr st, std::uint64_t id, std::string kind) {
    // Only the exact text "engage" sets the flag; any other kind, the empty one included, gives
    // the opposite hint and no error.
    return overlay<rows::render_hint>(std::move(st), id, renderer_command::Hint{kind == "engage"});
  });
  registry.set<rows::render_banner>([](StatePtr st, std::uint64_t id, std::string text) {
    return overlay<rows::render_banner>(std::move(st), id, renderer_command::Banner{std::move(text)});
  });
  registry.set<rows::render_toast>([](StatePtr st, std::uint64_t id, std::string text) {
    return overlay<rows::render_toast>(std::move(st), id, renderer_command::Toast{std::move(text)});
  });

  // The host's display or window, and its window list.
  register_display_choice_commands(registry, app, env);

  // Chat, the viewer's requests to the host, and clipboard text.
  register_chat_commands(registry);
  // Files both ways, the host's folders, recordings, and the microphone.
  register_file_commands(registry, app);
  // This and the chat registration get no app handle, unlike the display and file ones.
  register_mic_commands(registry);
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_cmds
