#pragma once
// From the user's choice of a host to a running play session: connect,
// authenticate, ask for the host's capabilities, plan the codec, open the
// local stream relays, start the local player, send the stream request,
// register the session and start its hold task. Every failure before the
// request is sent ends with an error text and releases what was started.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "app/viewer/connect_target.hpp"
#include "app/viewer/launch.hpp"
#include "app/viewer/stream_relay.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::core::runtime {
class Clock;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::play {

inline constexpr std::string_view kStartTarget = "kestrune_app::play";
inline constexpr std::string_view kForceCodecEnv = "KESTRUNE_FORCE_CODEC";
inline constexpr std::string_view kConnPhaseEvent = "conn-phase";
inline constexpr std::string_view kConnectTimedOut = "connect-timed-out";
inline constexpr std::string_view kCapsLog = "host caps received";
inline constexpr std::string_view kCodecLog = "stream codec resolved";
inline constexpr std::string_view kOnlineKey = "err.online";
inline constexpr std::string_view kDeniedKey = "err.denied";
inline constexpr std::string_view kVideoRecvKey = "err.videoRecv";
inline constexpr std::chrono::seconds kAuthLimit{40};
inline constexpr std::chrono::seconds kCapsLimit{2};

// The arguments of the UI command, as decoded.
struct StartArgs {
  std::string target;
  std::uint16_t port = 0;  // accepted, not used
  std::string codec;
  std::string encoder;
  bool gamepad = false;
  bool game_mode = false;
  std::optional<std::string> quality;
  bool touchpad_as_mouse = false;  // accepted, not used by the start
  std::optional<std::uint32_t> display_idx;
  std::optional<std::int64_t> window_hwnd;
  std::optional<std::string> password;
  std::optional<std::string> link_id;
};

// What the start reaches outside itself; the defaults are the process's.
struct StartDeps {
  // Times the authentication and capability limits; the process clock when null.
  core::runtime::Clock* clock = nullptr;
  // The KESTRUNE_* switches; the application's environment when empty.
  core::fs::EnvLookup env;
  std::shared_ptr<viewer::LanDiscovery> discovery;
  viewer::ConnectOptions connect;
  LaunchEnvironment launch;
  std::optional<viewer::RelayAccess> relay_access;
  // Puts this device's picture into the session's data queue; the avatar module's job when unset.
  std::function<void(std::string setting, core::runtime::Sender<core::service::wire::DataMsg> queue)> own_picture;
};

// Where the host sits as seen from here; both false for a relayed session.
struct NetworkPosition {
  bool lan = false;
  bool loopback = false;
  friend bool operator==(const NetworkPosition&, const NetworkPosition&) = default;
};
// An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
NetworkPosition network_position(bool relayed, const std::optional<core::connection::SocketAddress>& peer);

// The secret the session proves: a session link (a non-empty link id with a
// password), else the password given, else the one saved for the target
// (then remembered as the saved one).
struct Secret {
  std::optional<std::string> link_id;
  std::optional<std::string> password;
  std::optional<std::string> saved;  // the saved password, when it was the one taken
};
// `saved_for_target` is asked only when no password was given.
Secret choose_secret(const std::optional<std::string>& link_id, const std::optional<std::string>& password,
                     const std::function<std::optional<std::string>()>& saved_for_target);

core::runtime::Task<Result<commands::PlayStartInfo, std::string>> start_remote_play(
    shell::AppHandle app, std::shared_ptr<state::AppState> state, StartArgs args, StartDeps deps = {});

}  // namespace kestrune::app::play
