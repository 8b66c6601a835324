#pragma once
// The viewer's side of a running stream, one task per play session: every
// payload of the session read, media forwarded and repaired, what the rest
// of the application queues sent to the host, the session kept alive with
// pings and ended when the host falls silent.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/files/transfer_spool.hpp"
#include "app/play/hold/hooks.hpp"
#include "app/play/hold/lines.hpp"
#include "app/play/hold/link.hpp"
#include "app/play/stream_settings/change.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/adapt/controller.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::play::hold {

namespace wire = core::service::wire;

inline constexpr std::string_view kSideChannelFailed = "side-channel send failed (message dropped)";
inline constexpr std::string_view kRttEvent = "play-rtt";
inline constexpr std::string_view kEndedEvent = "play-ended";

inline constexpr std::size_t kInputQueue = 256;
inline constexpr std::size_t kDataQueue = 512;
inline constexpr std::size_t kSettingsQueue = 8;
inline constexpr std::size_t kWindowQueryQueue = 4;
inline constexpr std::size_t kRumbleQueue = 64;

// Events to every window of the running application and the adaptation
// memory on the blocking pool; the key filter, the policy, the clipboard and
// the end's hand-overs are filled by the play start as those parts exist.
HoldApp app_hooks(const shell::AppHandle& app);

struct HoldContext {
  wire::StreamReq stream;
  core::adapt::RateController controller;
  HoldApp app;
  std::string host_key;
  std::unique_ptr<HostLink> client;
  std::shared_ptr<std::atomic<bool>> running;
  core::runtime::Receiver<wire::InputEvent> input_rx;
  core::runtime::Receiver<wire::DataMsg> data_rx;
  core::runtime::Receiver<stream_settings::StreamSettingsChange> settings_rx;
  // The viewer program's standard input; null while none runs.
  std::shared_ptr<RendererInput> renderer_stdin;
  core::runtime::Receiver<WindowReply> window_query_rx;
  core::runtime::Sender<RumbleEntry> rumble_tx;
  std::uint64_t session_id = 0;
  std::uint32_t kbps_cap = 0;
  bool nack = false;
  // The process clock when none is given.
  core::runtime::Clock* clock = nullptr;
  core::fs::EnvLookup env = core::fs::process_env;
  // Set when the viewer program says it skips to a key picture; none: never.
  std::shared_ptr<std::atomic<bool>> key_wanted;
  // The sending end of the session's data queue: acknowledgements of the
  // host's files and the pulls' deliveries name the session by it. None:
  // every file the host sends is an ordinary received file.
  std::optional<core::runtime::Sender<wire::DataMsg>> data_tx;
  // Where the host's files are spooled; the process's transfer folder when empty.
  files::SpoolSetup spool;
};

// Spawned once per play session and never awaited; ends by itself.
boost::asio::awaitable<void> run_hold(HoldContext ctx);

// The ping jitter generator's seed: the wall clock's sub-second nanoseconds,
// bitwise or 1; 2654435769 when the wall clock is before 1970.
std::uint32_t ping_seed(core::runtime::WallTime wall);
std::uint32_t xorshift32(std::uint32_t x);

// Finds the data queue of a play session by id.
using DataQueueLookup = std::function<std::optional<core::runtime::Sender<wire::DataMsg>>(std::uint64_t session_id)>;
// Puts the message on the session's data queue without waiting; dropped
// silently when the session is gone or its queue is full or closed.
void queue_to_host(const DataQueueLookup& sessions, std::uint64_t session_id, wire::DataMsg msg);

}  // namespace kestrune::app::play::hold
