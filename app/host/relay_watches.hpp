#pragma once
// The two watches of a registered host: a new device id from the relay is
// re-advertised; a version refusal of a re-registration takes the host
// offline. Both hold their node and the LAN beacon weakly and end at the
// first signal that finds the node gone (the node raises both as it goes).

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/host/online_hooks.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::host {

inline constexpr std::string_view kRelayReissuedLog = "relay reissued a new device ID — re-advertising";
inline constexpr std::string_view kRelayVersionRejectedLog =
    "relay rejected re-registration: incompatible protocol version — going offline";

struct RelayWatch {
  std::shared_ptr<core::runtime::Notify> signal;
  std::weak_ptr<core::connection::Node> node;
  shell::AppHandle app;
  std::shared_ptr<state::AppState> state;
  std::weak_ptr<LanBeacon> beacon;
  // The id last advertised (the registration's at the start).
  std::uint32_t advertised = 0;
};

// Loops for as long as the node lives.
core::runtime::Task<> relay_reregistered(RelayWatch watch);
// Acts at most once; only while the state still holds the watch's own node.
core::runtime::Task<> relay_version_rejected(RelayWatch watch);

// Both watches of a freshly registered node, detached on its runtime.
void start_relay_watches(const std::shared_ptr<core::connection::Node>& node, std::uint32_t registered_id,
                         const shell::AppHandle& app, const std::shared_ptr<state::AppState>& state,
                         const std::shared_ptr<LanBeacon>& beacon);

}  // namespace kestrune::app::host
