#pragma once
// The tunnel socket: one websocket to the account server at /v1/tunnel
// while tunnels are served, kept up with a back-off, and the carrier that
// takes each stream the server opens over it to the tunnel's local target.
// The carrier never looks into the bytes it carries.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/api/websocket.hpp"
#include "app/account/tunnels/store.hpp"
#include "app/forward/target.hpp"
#include "app/netwatch/netwatch.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/forward/pipes.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-proto/tunnel/mux.hpp"

namespace kestrune::app::account::tunnels {

inline constexpr std::string_view kCarryTarget = "kestrune_app::account::tunnels::carry";
inline constexpr std::string_view kTunnelPath = "/v1/tunnel";

inline constexpr std::string_view kNoPublicTunnelsLog = "tunnels: the account server has no public tunnels";
inline constexpr std::string_view kNoSocketLog = "tunnels: no tunnel socket";
inline constexpr std::string_view kOnlineLog = "tunnels: the tunnel socket is online";
inline constexpr std::string_view kClosedLog = "tunnels: the tunnel socket closed";
inline constexpr std::string_view kTargetRefusedLog = "tunnels: the target did not accept the connection";
inline constexpr std::string_view kTargetTlsFailedLog = "tunnels: the TLS handshake with the target failed";

// Why a tunnel socket ended (besides a failure's own text).
inline constexpr std::string_view kStreamsStoppedText = "the streams stopped";
inline constexpr std::string_view kServerClosedText = "the server closed it";
inline constexpr std::string_view kNetworkChangedText = "the network changed";

inline constexpr std::chrono::seconds kPingPeriod{10};
inline constexpr std::chrono::seconds kReadLimit{25};
// What the other direction of a stream gets once one has finished.
inline constexpr std::chrono::seconds kLastDirectionLimit{30};
inline constexpr std::size_t kStreamLimit = 256;
// One read fills one Data frame.
inline constexpr std::size_t kCopyBuffer = 16384;

// "no frame from the server for 25 s".
std::string silence_text(std::chrono::seconds limit = kReadLimit);

// What tests replace; every unset part is the process's own.
struct CarrySettings {
  core::runtime::Clock* clock = nullptr;      // timers; the system clock when null
  netwatch::Watcher* watcher = nullptr;       // the process's watcher when null
  core::runtime::Runtime* runtime = nullptr;  // whose lane they run on; the process's when null
  forward::TargetDeadlines deadlines;         // the target connection's two parts
  std::chrono::nanoseconds read_limit = kReadLimit;
};

// "http://host:port", "https://[::1]:port".
std::string target_url(const Target& target);

// Copies both ways between an accepted stream and its target connection,
// on the connection's strand, through buffers of one full Data frame; an ended source shuts down its destination's
// sending side. Once one direction has finished the other has `rest` more,
// then both ends close. A stream that is gone (reset, or its socket ended)
// closes the connection at once.
core::runtime::Task<void> copy_both_ways(proto::tunnel::MuxStream stream, std::shared_ptr<core::forward::ByteStream> conn,
                                         core::runtime::Clock& clock, std::chrono::nanoseconds rest = kLastDirectionLimit);

// One stream the server opened: refused with 1 without a target, with 2
// when the target cannot be reached; else accepted and copied both ways.
// A plain TCP target is carried on `socket_strand` when one is given (the
// tunnel socket's): the read, its frame and the socket write then pass no
// hand-off between threads.
core::runtime::Task<void> carry_stream(shell::AppHandle app, std::optional<Target> target,
                                       proto::tunnel::MuxStream incoming,
                                       std::optional<core::runtime::Executor> socket_strand = std::nullopt);

// Serves one open socket until it ends; the reason.
core::runtime::Task<std::string> carry_loop(shell::AppHandle app, std::shared_ptr<api::WebSocket> socket,
                                            std::shared_ptr<proto::tunnel::Mux> mux, proto::tunnel::FrameQueue frames,
                                            netwatch::Subscription changes);

// The long-running task: connecting, online, back to connecting on every
// end, off when it ends (no session, 401, 404). Once `stopped` is set the
// task no longer writes the socket state.
core::runtime::Task<void> socket_task(shell::AppHandle app, std::shared_ptr<std::atomic<bool>> stopped = {});

// Starts the socket task into the store's slot (aborting one that was
// there); stops and forgets it. Neither fails.
void start_socket(const shell::AppHandle& app);
void stop_socket(const shell::AppHandle& app);

}  // namespace kestrune::app::account::tunnels

namespace kestrune::app::state {
template <>
struct ManagedName<account::tunnels::CarrySettings> {
  static constexpr std::string_view value = "kestrune_app::account::tunnels::CarrySettings";
};
}  // namespace kestrune::app::state
