#pragma once
// What a connect by device id needs of LAN discovery: the current table of
// announcements, and the one entry it may try directly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/discovery/discovery.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::app::viewer {

// One device seen on the LAN: the discovery table's own entry, so the
// connect and the device list read the same record.
using LanPeer = core::discovery::LanPeer;

// The running LAN discovery, as the connect sees it.
class LanDiscovery {
 public:
  virtual ~LanDiscovery() = default;
  // The table now: stale entries pruned, one entry per key, in name order.
  virtual core::runtime::Task<std::vector<LanPeer>> lookup() = 0;
};

// The first entry that announces `id` with exactly the expected key. An
// announcement of the id under another key is passed over, so no device on
// the LAN can stand in for a known host or keep it from being tried.
std::optional<core::connection::SocketAddress> lan_match(std::span<const LanPeer> peers, std::uint32_t id,
                                                         const proto::PublicKey& expected);

}  // namespace kestrune::app::viewer
