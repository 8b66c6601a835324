#pragma once
// What going online calls into that other parts of the application build:
// the host connection task for every incoming session, the crash clean-ups
// they own, LAN discovery, and the runtime, clock and resolver it runs on.
// Set once at start-up (tests set their own); an empty hook takes the default
// named beside it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/online_net.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/discovery/discovery.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::host {

// One incoming session as the accept loop hands it to its connection task.
struct IncomingConnection {
  core::connection::Session session;
  // The process-wide session number (low 53 bits), unrelated to the wire id.
  std::uint64_t sid = 0;
  std::string peer;  // the peer label
  std::optional<proto::PublicKey> peer_key;
  std::string device_name;
  // The relay's address as resolved when going online, port 0; none when unknown.
  std::optional<core::connection::SocketAddress> relay_ip;
};

// The connection task of one session. It runs as a host task: stopping the
// node aborts it at its next wait and awaits its end.
using ServeConnection = std::function<core::runtime::Task<>(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                                            IncomingConnection connection)>;

// The running LAN discovery, as going online and the relay watches use it
// (the beacon) and the connect reads it (the table).
class LanBeacon {
 public:
  virtual ~LanBeacon() = default;
  // The id announced from now on; none announces the device without one.
  virtual core::runtime::Task<> update_announce(std::optional<std::uint32_t> id) = 0;
  // The devices heard now: stale entries pruned, one per key, in name order.
  virtual core::runtime::Task<std::vector<core::discovery::LanPeer>> lookup() = 0;
};

// What the beacon announces at its start (no id yet).
struct BeaconStart {
  std::vector<std::array<std::uint8_t, 4>> interfaces;
  std::string name;
  std::uint16_t node_port = 0;
  proto::PublicKey public_key{};
  // The node's runtime, where discovery's socket and tasks run too; none:
  // the process's.
  core::runtime::Runtime* runtime = nullptr;
};
using StartDiscovery = std::function<Result<std::shared_ptr<LanBeacon>, std::string>(const BeaconStart& start)>;

using EmitEvent = std::function<void(std::string_view event, const core::json::Value& payload)>;

struct HostHooks {
  // Empty: the session is dropped unserved (its entry goes with it).
  ServeConnection serve_connection;
  // Crash clean-ups of going online; empty: nothing to undo.
  std::function<void()> clear_device_membership;
  std::function<void()> recover_audio_redirect;
  // Empty: going online runs without discovery, as when it fails to start.
  StartDiscovery start_discovery;
  // The codec warm-up of going online; empty: the capability probe on a
  // detached thread.
  std::function<void(const shell::AppHandle&)> warm_codecs;
  // Where the online events go; empty: every window of the shell.
  EmitEvent emit;
  // Where the node runs; empty fields take the process's.
  core::connection::NodeContext node_context;
  // The relay name look-up; empty: the system resolver.
  util::RelayResolver resolver;
};

}  // namespace kestrune::app::host
