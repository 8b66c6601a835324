#pragma once
// Recording on the viewer's side: a play session's video and audio datagrams
// go to a Recorder while the page asks for it. One recording per play
// session, in a process-wide table; the host is told with `Recording`
// notices and asked for key frames on the recorder's behalf.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/recording/rec_state.hpp"
#include "app/recording/recorder.hpp"
#include "app/shell/app_handle.hpp"
#include "app/viewer/stream_relay.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::core::connection {
class Session;
}
namespace kestrune::app::state {
struct AppState;
}
namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::recording {

inline constexpr std::string_view kClientTarget = "kestrune_app::recording::client";
inline constexpr std::string_view kRecStateEvent = "rec-state";

inline constexpr std::string_view kRecordingStartedLog = "recording started";
inline constexpr std::string_view kRecordingStoppedLog = "recording stopped";
inline constexpr std::string_view kRecordingFailedLog = "recording failed";

inline constexpr std::chrono::seconds kAnnounceEvery{5};
inline constexpr std::chrono::milliseconds kAnnounceOffGap{300};
inline constexpr int kAnnounceOffTimes = 3;

using RecordingStatus = RecState;

// The path of the file being written, shared with the recorder's callback.
struct FileCell {
  std::mutex mu;
  std::string path;  // guarded by mu
  std::string get() {
    std::scoped_lock hold(mu);
    return path;
  }
  void set(std::string p) {
    std::scoped_lock hold(mu);
    path = std::move(p);
  }
};

// What a recording reaches outside the play session. The program keeps the
// defaults; tests replace them.
struct ClientEnv {
  core::runtime::Clock* clock = nullptr;  // the system clock when null
  std::function<std::string()> ffmpeg;    // tool_path("ffmpeg") when empty
  // recordings_dir(app.env) when empty.
  std::function<std::filesystem::path(const shell::AppHandle&)> recordings_dir;
  // The key frame request's way to the host; Session::send_message when empty.
  std::function<core::runtime::Task<>(std::shared_ptr<core::connection::Session>, Bytes)> send_to_session;
};
void set_client_env(ClientEnv env);

// The commands. record_start answers the status (also for a session that is
// already recorded or starting) or the error text for the page.
core::runtime::Task<Result<RecordingStatus, std::string>> record_start(shell::AppHandle app,
                                                                       std::shared_ptr<state::AppState> state,
                                                                       std::uint64_t id,
                                                                       std::optional<std::string> peer_name,
                                                                       std::optional<std::string> peer_id);
core::runtime::Task<Result<RecordingStatus, std::string>> record_stop(shell::AppHandle app, std::uint64_t id);
// Nothing when the session is not recorded.
std::optional<RecordingStatus> record_status(std::uint64_t id);

// Takes the entry out, finishes the recorder on the blocking pool and
// reports the end; nothing when the session is not recorded.
core::runtime::Task<std::optional<RecordingStatus>> stop(shell::AppHandle app, std::uint64_t id);

// The session ended (or the program exits): the recording stops in the
// background and the audit watch's entry of the session is closed.
void end_with_reason(const shell::AppHandle& app, std::uint64_t id, bool app_exit);

// The "play-ended" listener: an unsigned integer ends that session.
void on_play_ended(const shell::AppHandle& app, std::string_view payload);

void on_recorder_event(const shell::AppHandle& app, std::uint64_t id, std::uint64_t since_ms,
                       const std::shared_ptr<FileCell>& file, const RecorderEvent& event);

// A MediaNack of [0] to the host, in the background; a failure is ignored.
void request_keyframe(std::shared_ptr<core::connection::Session> session);

// Feeds one relay's datagrams to the recorder until the feed closes or the
// writer has gone; a lagged subscription goes on.
core::runtime::Task<> forward_datagrams(viewer::RelayReceiver feed, RecorderFeed to, bool is_video);

using Outgoing = core::runtime::Sender<core::service::wire::DataMsg>;
// `Recording` true at once and every 5 s until a send fails.
core::runtime::Task<> announce_on(Outgoing outgoing, core::runtime::Clock& clock);
// `Recording` false up to three times, 300 ms apart; ends at a failed send.
core::runtime::Task<> announce_off(Outgoing outgoing, core::runtime::Clock& clock);

void register_recording_commands(commands::Registry& registry, shell::AppHandle app);

}  // namespace kestrune::app::recording
