// The local address probes. Each call opens one socket and closes it again;
// it is called once per connect or answer, never per datagram.

#include "kestrune-core/connection/local_addresses.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <variant>

#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/node_sockets.hpp"

namespace kestrune::core::connection {

namespace {

// A context of its own: the probe is synchronous and must not touch the
// runtime's reactor.
std::optional<SocketAddress> route_source(const udp& family, const SocketAddress& target) {
  // The context is never run: every call below is the blocking form, so no handler is queued. It
  // is declared before the socket because the socket must be destroyed first.
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(family, ec);
  if (ec) return std::nullopt;
  // The wildcard must be of the family the socket was opened with, or the bind fails.
  const auto any = family == udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                       : asio::ip::address(asio::ip::address_v6::any());
  socket.bind(udp::endpoint(any, 0), ec);
  if (!ec) socket.connect(to_endpoint(target), ec);  // picks the route, sends nothing
  std::optional<SocketAddress> out;
  if (!ec) {
    const auto local = socket.local_endpoint(ec);
    if (!ec) out = from_endpoint(local);
  }
  // A code of its own, so that a failing close leaves the answer already in `out` as it is.
  boost::system::error_code ignored;
  socket.close(ignored);
  return out;
}

}  // namespace

std::optional<SocketAddress> route_source_v4(const SocketAddress& target) { return route_source(udp::v4(), target); }

std::optional<SocketAddress> route_source_v6(const SocketAddress& target) { return route_source(udp::v6(), target); }

std::optional<SocketAddress> local_ipv4(const Node& node) {
  const std::uint16_t port = node.local_addr().port;
  const auto source = route_source_v4(probe_targets(node).v4);
  if (!source || source->is_v6() || source->ip[0] == 127) return std::nullopt;
  SocketAddress out = *source;
  out.port = port;
  return out;
}

// The port comes from the IPv6 socket itself, since bind() may have had to give it another port
// than the primary's.
std::optional<SocketAddress> local_ipv6(const Node& node) {
  if (!has_socket6(core_of(node))) return std::nullopt;
  const auto own = local_addr6(core_of(node));
  if (!own) return std::nullopt;
  const auto source = route_source_v6(probe_targets(node).v6);
  if (!source || !source->is_v6() || !proto::peer_blob::is_usable_global_ipv6(source->ip)) return std::nullopt;
  return SocketAddress::v6(source->ip, own->port);
}

// A candidate that can't be found is left unset and the others still go out. std::get throws on
// the wrong alternative, so the family has to be settled before each conversion: both probes do it
// themselves, the mapped address is checked here.
proto::peer_blob::Candidates own_blob_candidates(const Node& node) {
  proto::peer_blob::Candidates out{.flag = true};
  if (auto lan = local_ipv4(node)) out.lan = std::get<proto::SocketV4>(to_proto(*lan));
  if (auto mapped = mapped_addr(node); mapped && !mapped->is_v6()) {
    out.mapped = std::get<proto::SocketV4>(to_proto(*mapped));
  }
  if (auto v6 = local_ipv6(node)) out.ipv6 = std::get<proto::SocketV6>(to_proto(*v6));
  return out;
}

// Answers a copy taken under the lock, so a later set_mapped_addr doesn't change what the caller
// holds.
std::optional<SocketAddress> mapped_addr(const Node& node) {
  const NodeCore& core = core_of(node);
  std::scoped_lock lock(core.mapped_mu);
  return core.mapped;
}

// Passing nullopt clears the mapping, and later blobs then carry no mapped address.
void set_mapped_addr(Node& node, std::optional<SocketAddress> addr) {
  NodeCore& core = core_of(node);
  std::scoped_lock lock(core.mapped_mu);
  core.mapped = addr;
}

// Copied out, so that probe_mu is not held while a probe makes its socket calls.
ProbeTargets probe_targets(const Node& node) {
  const NodeCore& core = core_of(node);
  std::scoped_lock lock(core.probe_mu);
  return core.probes;
}

// Both targets are replaced under one lock, so a reader can't see one old and one new.
void set_probe_targets(Node& node, ProbeTargets targets) {
  NodeCore& core = core_of(node);
  std::scoped_lock lock(core.probe_mu);
  core.probes = std::move(targets);
}

}  // namespace kestrune::core::connection
