#pragma once
// The accept loop of an online host: every session the node accepted gets a
// process-wide number, a peer label and a connection task of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/online_hooks.hpp"
#include "app/host/session_tasks.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::host {

inline constexpr std::string_view kOnlineLogTarget = "kestrune_app::host";
inline constexpr std::string_view kIncomingSessionLog = "incoming session";
inline constexpr std::string_view kDirectPeerLabel = "direct";
// Keeps a sid exact as a JSON number.
inline constexpr std::uint64_t kSidMask = (std::uint64_t{1} << 53) - 1;

// The next sid of the process: 1 first, never repeated.
std::uint64_t next_sid();
// A counter's value before its increment, masked to its low 53 bits.
std::uint64_t take_sid(std::atomic<std::uint64_t>& counter);

// The peer's device id text when it came with a relay id of nine digits or
// more; else its session entry's address; else "direct".
std::string peer_label(std::uint32_t caller_relay_id, const std::optional<core::connection::SocketAddress>& entry_addr);

// The handles of tasks still running, in their order, then `added`.
void prune_and_append(std::vector<TaskHandle>& tasks, TaskHandle added);

// Takes incoming sessions from `node` until its queue closes or the node
// goes. Each one's connection task runs through `serve` (a session without a
// hook is dropped) and its handle joins `state.host_tasks`.
core::runtime::Task<> accept_loop(std::shared_ptr<core::connection::Node> node, shell::AppHandle app,
                                  std::shared_ptr<state::AppState> state, std::string device_name,
                                  std::optional<core::connection::SocketAddress> relay_ip, ServeConnection serve);

}  // namespace kestrune::app::host
