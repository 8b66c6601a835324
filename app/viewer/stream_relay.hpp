#pragma once
// The local stream relay: RTP datagrams received on a UDP socket of this
// machine, each handed unchanged as one binary WebSocket message to every
// page connected on 127.0.0.1, and to any other subscriber in the process.
// Only connections of this user, from the application's own pages, are
// served.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/viewer/task_set.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/broadcast.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::viewer {

inline constexpr std::string_view kLogTarget = "kestrune_app::viewer";
inline constexpr std::string_view kReceiveBuffer = "viewer relay receive buffer";
inline constexpr std::size_t kRelayCapacity = 8192;
inline constexpr int kRelayReceiveBuffer = 8 * 1024 * 1024;
inline constexpr std::size_t kDatagramBuffer = 65536;

using Datagram = std::shared_ptr<const std::vector<std::uint8_t>>;
using RelaySender = core::runtime::BroadcastSender<Datagram>;
using RelayReceiver = core::runtime::BroadcastReceiver<Datagram>;

// "viewer ws lagged — dropped <n> datagrams"
std::string lagged_text(std::uint64_t dropped);

// Who may connect: the effective uid that must own the peer's socket, and
// the origins a page may send (a request without Origin is a native client).
struct RelayAccess {
  std::uint32_t uid = 0;
  std::vector<std::string> origins;
};

// This process's user; the web view's origin and, while the pages are also
// served to a browser, the served origin.
RelayAccess own_access();

// The served pages' port (their origin is "http://127.0.0.1:<port>"), set
// once the page server listens; 0 allows no served origin.
void allow_served_port(std::uint16_t port);

struct RelayPorts {
  std::uint16_t udp_port = 0;
  std::uint16_t ws_port = 0;
  RelaySender sender{kRelayCapacity};
};

// Opens the UDP socket (127.0.0.1 with `loopback`, else 0.0.0.0) and the
// WebSocket listener on 127.0.0.1, both on system-chosen ports, and spawns the
// pump and the acceptor into `tasks`. A failure before spawning closes what
// was opened and answers the error.
core::runtime::Task<Result<RelayPorts, std::error_code>> local_listener(TaskSet& tasks, bool loopback,
                                                                        RelayAccess access = own_access());

}  // namespace kestrune::app::viewer
