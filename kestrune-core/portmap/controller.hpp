#pragma once
// The port mapping task of one host node: it asks the router to forward the
// node's UDP port (PCP, then NAT-PMP, then UPnP IGD), renews the mapping,
// gives the node the public address and publishes the status, and deletes
// the mapping when told to stop. Logs under kestrune_core::portmap.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrune-core/portmap/pmp.hpp"
#include "kestrune-core/portmap/upnp.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/watch.hpp"
#include "platform/address.hpp"

namespace kestrune::core::connection {
class Node;
}

namespace kestrune::core::portmap {

using Ipv4 = std::array<std::uint8_t, 4>;
using SocketAddress = platform::SocketAddress;
using connection::Node;

inline constexpr std::string_view kLogTarget = "kestrune_core::portmap";
inline constexpr std::uint32_t kPmpLifetime = 7200;
inline constexpr std::uint32_t kUpnpLease = 3600;
inline constexpr std::chrono::seconds kRetryAfter{600};
inline constexpr std::chrono::seconds kNoPublicRetryAfter{1800};
inline constexpr std::chrono::seconds kPermanentLeaseRenew{1800};
inline constexpr std::chrono::seconds kMinRenew{60};
inline constexpr std::chrono::seconds kStopDeleteLimit{2};
inline constexpr std::chrono::seconds kStopWait{3};

enum class MapProtocol : std::uint8_t { Pcp, NatPmp, Upnp };
// "pcp", "nat-pmp", "upnp"
std::string_view json_name(MapProtocol p);
// Pcp, NatPmp, Upnp
std::string_view log_name(MapProtocol p);

struct Status {
  MapProtocol method = MapProtocol::Pcp;
  SocketAddress external;  // IPv4
  friend bool operator==(const Status&, const Status&) = default;
};
// {"method":"pcp","external":"a.b.c.d:port"}, or null for none.
std::string status_json(const std::optional<Status>& status);
// Status { method: NatPmp, external: 198.51.100.7:41641 }
std::string debug_text(const Status& status);

struct PcpMapping {
  SocketAddress gateway;
  pmp::Nonce nonce{};
  std::uint16_t internal_port = 0;
  SocketAddress external;
  std::uint32_t lifetime = 0;
};
struct NatPmpMapping {
  SocketAddress gateway;
  std::uint16_t internal_port = 0;
  SocketAddress external;
  std::uint32_t lifetime = 0;
};
struct UpnpHeld {
  upnp::WanService service;
  Ipv4 internal_client{};
  std::uint16_t internal_port = 0;
  SocketAddress external;
  std::uint32_t lease = 0;
};
// In the order of MapProtocol.
using Mapping = std::variant<PcpMapping, NatPmpMapping, UpnpHeld>;

MapProtocol protocol_of(const Mapping& m);
std::uint16_t internal_port_of(const Mapping& m);
SocketAddress external_of(const Mapping& m);
inline Status status_of(const Mapping& m) { return {protocol_of(m), external_of(m)}; }

struct MapOptions {
  SocketAddress ssdp_addr = SocketAddress::v4({239, 255, 255, 250}, 1900);
  std::optional<SocketAddress> gateway;  // none: looked up on every attempt
  // Seams for tests; empty means the real thing.
  runtime::Clock* clock = nullptr;
  std::function<std::optional<Ipv4>()> find_gateway;                        // run on the blocking pool
  std::function<std::optional<Ipv4>(const Node&)> lan_address;              // local_ipv4
  std::function<std::optional<std::uint16_t>(const Node&)> node_port;       // the UDP socket's port
  std::function<void(Node&, std::optional<SocketAddress>)> set_public;      // set_mapped_addr
};

struct Mapped {
  Mapping mapping;
  std::chrono::nanoseconds renew_after{0};
};
struct NoMapping {
  std::string reason;
  std::chrono::nanoseconds retry_after{0};
};
struct NodeGone {};
using AttemptOutcome = std::variant<Mapped, NoMapping, NodeGone>;

bool is_public_ipv4(const Ipv4& ip);
// Half the granted time keeping a half second, at least 60 s; a UPnP lease of 0 gives 1800 s.
std::chrono::nanoseconds renew_delay(MapProtocol p, std::uint32_t granted);

// The default IPv4 gateway on the route toward the internet, none without one.
std::optional<Ipv4> find_gateway();

runtime::Task<AttemptOutcome> try_map(std::optional<Mapping> previous, const MapOptions& options,
                                      std::weak_ptr<Node> node);

// Deletes the mapping on the router by its own protocol and logs the outcome.
runtime::Task<> unmap(const Mapping& mapping);

class PortMapHandle {
 public:
  PortMapHandle(PortMapHandle&&) noexcept = default;
  PortMapHandle& operator=(PortMapHandle&&) noexcept;
  PortMapHandle(const PortMapHandle&) = delete;
  PortMapHandle& operator=(const PortMapHandle&) = delete;
  // Without stop(): cancels the task at once, with no deletion.
  ~PortMapHandle();

  void refresh() const;
  std::optional<Status> status() const;
  // Gives the stop notice and waits for the task, at most 3 s; then lets it
  // finish on its own.
  static runtime::Task<> stop(PortMapHandle handle);
  // The task has ended (tests).
  bool finished() const;

  struct Shared;

 private:
  friend PortMapHandle start_with(std::shared_ptr<Node> node, MapOptions options, const runtime::Executor& ex);
  PortMapHandle() = default;
  void cancel();
  std::shared_ptr<Shared> shared_;
  std::optional<runtime::WatchReceiver<std::optional<Status>>> status_;
};

PortMapHandle start(std::shared_ptr<Node> node);
PortMapHandle start_with(std::shared_ptr<Node> node, MapOptions options, const runtime::Executor& ex);

}  // namespace kestrune::core::portmap
