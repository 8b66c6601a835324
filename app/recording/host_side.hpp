#pragma once
// Recording on the host's side: while `record_incoming` is on, each incoming
// session whose media goes over the session is written by a Recorder fed
// with the datagrams the host forwards. The viewer is told with `Recording`
// notices, and its own notices are kept per session behind a time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/recording/entries.hpp"
#include "app/recording/recorder.hpp"
#include "app/shell/app_handle.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::state {
struct AppState;
}
namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::recording::host_side {

inline constexpr std::string_view kHostTarget = "kestrune_app::recording::host_side";
inline constexpr std::string_view kHostRecordingEvent = "host-recording";
inline constexpr std::string_view kHostRecordingSavedEvent = "host-recording-saved";
inline constexpr std::string_view kPeerRecordingEvent = "peer-recording";

inline constexpr std::string_view kAv1NotRecordedLog = "recording: an AV1 stream is not recorded";
inline constexpr std::string_view kCannotStartLog = "recording: cannot start";
inline constexpr std::string_view kStartedLog = "host recording started";
inline constexpr std::string_view kFailedLog = "host recording failed";
inline constexpr std::string_view kStoppedLog = "host recording stopped";
inline constexpr std::string_view kClientRecordsLog = "the client records the session";

inline constexpr std::string_view kFinishFailed = "the recording could not be finished";
inline constexpr std::chrono::seconds kWatchEvery{5};
inline constexpr std::chrono::seconds kPeerNoticeLimit{15};

using SessionSender = core::runtime::Sender<core::service::wire::DataMsg>;

// What the host's recordings reach outside the session; tests replace it.
struct HostEnv {
  core::runtime::Clock* clock = nullptr;  // the system clock when null
  std::function<std::string()> ffmpeg;    // tool_path("ffmpeg") when empty
  std::function<std::filesystem::path(const shell::AppHandle&)> recordings_dir;  // recordings_dir(app.env)
  // The display name the application knows for a peer id; none when empty.
  std::function<std::string(std::string_view peer_id)> peer_name;
  // Runs Recorder::finish; the recorder's own when empty (a test makes it fail).
  std::function<RecordingOutcome(Recorder&)> finish;
};
void set_host_env(HostEnv env);

// The session's slot that the forwarders push into; empty until a start
// fills it, emptied by the stop.
class FeedSlot {
 public:
  void push_video(const std::shared_ptr<const Bytes>& datagram);
  void push_audio(ByteView datagram);
  void fill(std::optional<RecorderFeed> feed);
  bool holds_feed();

 private:
  std::mutex mu_;
  std::optional<RecorderFeed> feed_;  // guarded by mu_
};

// At every stream start of a session with media over the session.
void start(const shell::AppHandle& app, const std::shared_ptr<state::AppState>& state, std::uint64_t sid,
           std::string peer_id, SessionSender session_sender, std::string_view codec);
std::shared_ptr<FeedSlot> feed_slot(std::uint64_t sid);
core::runtime::Task<> stop(shell::AppHandle app, std::uint64_t sid);
void session_ended(const shell::AppHandle& app, std::uint64_t sid);
void on_recorder_event(const shell::AppHandle& app, std::uint64_t sid, const std::shared_ptr<std::mutex>& file_mu,
                       const std::shared_ptr<std::string>& file, const RecorderEvent& event);

HostRecordingEntry status(std::uint64_t sid);
// The sessions this host or their viewer records, ascending, once each.
std::string host_recordings();

std::pair<std::string, std::string> peer_identity(std::uint64_t sid, const std::string& peer_id);
void peer_recording_changed(const shell::AppHandle& app, std::uint64_t sid, const std::string& peer_id, bool on);

core::runtime::Task<> announce_on(SessionSender sender, core::runtime::Clock& clock);
core::runtime::Task<> announce_off(SessionSender sender, core::runtime::Clock& clock);

// The viewer's `Recording` notices of one session; the flag goes off after
// more than 15 s without a true notice, and when the watch is dropped.
class PeerRecordingWatch {
 public:
  PeerRecordingWatch(shell::AppHandle app, std::uint64_t sid, std::string peer_id);
  ~PeerRecordingWatch();
  PeerRecordingWatch(const PeerRecordingWatch&) = delete;
  PeerRecordingWatch& operator=(const PeerRecordingWatch&) = delete;

  void notice(bool on);

  struct State {
    std::mutex mu;
    platform::MonoTime last_notice{};  // guarded by mu
    bool on = false;                   // guarded by mu
  };

 private:
  shell::AppHandle app_;
  std::uint64_t sid_;
  std::string peer_id_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool watch_started_ = false;
};

void register_host_recording_commands(commands::Registry& registry);

}  // namespace kestrune::app::recording::host_side
