#pragma once
// A viewer's play session as the rest of the application reaches it through
// the AppState session table: the programs that show the stream, the
// sending ends of the queues its hold task drains toward the host, the cells
// the session commands, the session windows and the stop reach into, and a
// few facts about the host. The table owns the record; whoever needs a field
// beyond the table's lock clones that field's handle. Dropping the record
// closes the sending ends of its queues and releases its relays.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/play/hold/hooks.hpp"
#include "app/play/stream_settings/change.hpp"
#include "app/viewer/launch.hpp"
#include "app/viewer/startup_guard.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/input_event.hpp"
#include "kestrune-core/service/wire/message.hpp"
#include "kestrune-core/terminal/client.hpp"
#include "platform/process.hpp"

namespace kestrune::core::connection {
class Session;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::play {

namespace wire = core::service::wire;

inline constexpr std::size_t kInputQueueCapacity = 256;
inline constexpr std::size_t kDataQueueCapacity = 512;
inline constexpr std::size_t kSettingsQueueCapacity = 8;
inline constexpr std::size_t kWindowsQueryQueueCapacity = 4;
inline constexpr std::size_t kRumbleQueueCapacity = 64;

// The keyboard and mouse capture's way into a session's input queue. It
// remembers what the host was told is down, so every end of engagement can
// send the releases, and it never makes a capture thread wait: what does not
// fit is dropped (motion, scroll) or handed to a flush task with the
// releases behind it. Lock order: the capture lock before `mu`.
struct InputSink : std::enable_shared_from_this<InputSink> {
  std::mutex mu;
  std::set<std::uint32_t> held_keys;                // guarded by mu
  std::set<std::uint8_t> held_buttons;              // guarded by mu
  bool flushing = false;                            // guarded by mu
  bool enabled = false;                             // guarded by mu
  core::runtime::Sender<wire::InputEvent> queue;    // set at creation

  // Queues one event without waiting; any thread, without the capture lock.
  void deliver(wire::InputEvent event);
  // On the runtime: sends the events in order, waiting for places, then
  // clears `flushing`. Nothing waits for it.
  static void flush_task(std::vector<wire::InputEvent> events, std::shared_ptr<InputSink> sink);
};

// Motion, relative motion, scroll and gamepad events may be lost on a full queue.
bool droppable(const wire::InputEvent& event);

std::shared_ptr<InputSink> create_input_sink(core::runtime::Sender<wire::InputEvent> queue);

// The session's microphone capture, filled by the microphone commands.
struct MicSlot {
  MicSlot() = default;
  MicSlot(const MicSlot&) = delete;
  MicSlot& operator=(const MicSlot&) = delete;
  // A recorder still held is killed and reaped: it ends with the record.
  ~MicSlot();
  std::mutex mu;
  std::optional<platform::ChildRecord> child;  // guarded by mu
};

// A small record nothing at the start fills.
struct SideState {
  std::mutex mu;
  std::optional<std::string> value;  // guarded by mu
  std::uint8_t state = 0;            // guarded by mu
};

// What the session's viewer program has been told about its display, told
// again to a restarted program. Unset until a command says it.
struct ViewRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const ViewRect&, const ViewRect&) = default;
};
struct ViewState {
  std::mutex mu;
  std::optional<bool> pace;           // guarded by mu
  std::optional<ViewRect> view_rect;  // guarded by mu
};

// The viewer-side terminal client of the session; the play start makes it, so it is always there.
using TerminalClient = core::terminal::TerminalClient;

// Video relay UDP, video relay WebSocket, audio relay UDP, audio relay WebSocket.
struct RelayPortSet {
  std::uint16_t video_udp = 0;
  std::uint16_t video_ws = 0;
  std::uint16_t audio_udp = 0;
  std::uint16_t audio_ws = 0;
  friend bool operator==(const RelayPortSet&, const RelayPortSet&) = default;
};

struct PlaySession {
  // --- child processes
  std::optional<platform::ChildRecord> viewer_program;
  std::optional<platform::ChildRecord> fallback_player;
  // Stopped last.
  std::optional<platform::ChildRecord> spare_child;
  std::shared_ptr<MicSlot> mic_child = std::make_shared<MicSlot>();

  // --- viewer program control
  // The window that hosts the viewer program's video window; none: the main window.
  std::optional<std::uint64_t> video_parent;
  std::shared_ptr<RendererStdin> renderer_stdin = std::make_shared<RendererStdin>();
  std::shared_ptr<RendererCodec> renderer_codec = std::make_shared<RendererCodec>();
  // Serialises video window moves with a restart of the viewer program.
  std::shared_ptr<core::runtime::AsyncMutex> renderer_lock = std::make_shared<core::runtime::AsyncMutex>();
  // The id a restarted viewer program's status reader reports under; none until one restarts.
  std::shared_ptr<std::atomic<std::uint64_t>> id_cell;
  // Where the video arrives on this machine: the player's port, else the video relay's.
  std::uint16_t video_port = 0;
  std::shared_ptr<ViewState> view_state = std::make_shared<ViewState>();
  // The SDP file of the current viewer program; none while none was started.
  std::optional<std::filesystem::path> sdp_path;
  // Where the first viewer program listened; a restarted one listens there too.
  MediaSource media_source;
  // The viewer program waits for a key picture; its status reader sets it, the hold task asks the host.
  std::shared_ptr<std::atomic<bool>> key_wanted = std::make_shared<std::atomic<bool>>(false);

  // --- queues and shared state of the running session
  // The one stop signal of the session's tasks.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  core::runtime::Sender<wire::InputEvent> input_queue;
  std::shared_ptr<InputSink> input_sink;
  core::runtime::Sender<wire::DataMsg> data_queue;
  core::runtime::Sender<stream_settings::StreamSettingsChange> settings_queue;
  core::runtime::Sender<hold::WindowReply> windows_query_queue;
  // The session with the host, shared with the hold task's service client.
  std::shared_ptr<core::connection::Session> session_handle;
  std::shared_ptr<TerminalClient> terminal_client;
  std::shared_ptr<startup::TempFiles> temp_files = std::make_shared<startup::TempFiles>();
  std::optional<viewer::RelaySender> video_relay;
  std::optional<viewer::RelaySender> audio_relay;
  std::unique_ptr<viewer::TaskSet> relay_tasks;
  RelayPortSet relay_ports;
  std::shared_ptr<SideState> side_state = std::make_shared<SideState>();
  std::optional<std::string> extra_file;
  std::optional<std::string> extra_text_1;
  std::optional<std::string> extra_text_2;
  std::uint32_t extra_count = 0;

  // --- facts about the session
  bool game_mode = false;
  bool host_has_camera = false;
  bool host_has_terminal = false;
  // The host's last accepted session policy: the gate keeps its revision (0
  // at insertion, older revisions refused) and its view-only flag (false
  // until one says otherwise). Written only by the hold task, under the
  // session table's lock.
  wire::PolicyGate policy;

  bool view_only() const { return policy.view_only().value_or(false); }
};

// --- the AppState session table: one blocking lock, held for a lookup, an insert or a removal only

// The next play session id: 0, 1, 2, ... in the order starts reach it.
std::uint64_t next_play_id(state::AppState& state);
// An entry already under the id is released (outside the lock).
void insert_session(state::AppState& state, std::uint64_t id, std::shared_ptr<PlaySession> session);
std::shared_ptr<PlaySession> remove_session(state::AppState& state, std::uint64_t id);
bool has_session(const state::AppState& state, std::uint64_t id);

// Runs `f` on the record under the table's lock; `f` clones what it needs
// and must not wait. None when the id names no session.
template <class F>
auto with_session(const state::AppState& state, std::uint64_t id, F&& f)
    -> std::optional<std::invoke_result_t<F, PlaySession&>>;

}  // namespace kestrune::app::play

#include "app/state/app_state.hpp"

namespace kestrune::app::play {

template <class F>
auto with_session(const state::AppState& state, std::uint64_t id, F&& f)
    -> std::optional<std::invoke_result_t<F, PlaySession&>> {
  return state.sessions->with([&](const state::ViewerSessions& table) -> std::optional<std::invoke_result_t<F, PlaySession&>> {
    auto it = table.find(id);
    if (it == table.end() || !it->second) return std::nullopt;
    return std::forward<F>(f)(*it->second);
  });
}

}  // namespace kestrune::app::play
