// Deleting a mapping on the router by the protocol and endpoint that made it.
#include "kestrune-core/portmap/controller.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>

#include "kestrune-core/log/log.hpp"

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::core::portmap {

namespace asio = boost::asio;

namespace {
Ipv4 unmap_ipv4_of(const SocketAddress& a) { return {a.ip[0], a.ip[1], a.ip[2], a.ip[3]}; }
}  // namespace

runtime::Task<> unmap(const Mapping& mapping) {
  std::optional<std::string> error;
  if (const auto* pcp = std::get_if<PcpMapping>(&mapping)) {
    auto call = pmp::pcp_map(pcp->gateway, pcp->nonce, 0, pcp->internal_port, unmap_ipv4_of(pcp->external),
                             pcp->external.port);
    auto r = co_await std::move(call);
    if (!r) error = r.error().text();
  } else if (const auto* nat = std::get_if<NatPmpMapping>(&mapping)) {
    auto call = pmp::nat_pmp_map(nat->gateway, 0, nat->internal_port, 0);
    auto r = co_await std::move(call);
    if (!r) error = r.error().text();
  } else {
    const auto& up = std::get<UpnpHeld>(mapping);
    auto call = upnp::delete_mapping(up.service, up.external.port);
    auto r = co_await std::move(call);
    if (!r) error = r.error().text();
  }
  // Cut off by the stop's limit: the exchange was abandoned, not answered.
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  if (error) {
    log::debug(kLogTarget, "port mapping: the delete failed", {{"error", *error}});
  } else {
    log::info(kLogTarget, "port mapping: deleted", {{"status", debug_text(status_of(mapping))}});
  }
}

}  // namespace kestrune::core::portmap

#pragma GCC diagnostic pop
