/*
 * Walks the peers in order and yields an address only where id and key both match; no match gives
 * nothing.
 */
#include "app/viewer/connect_lan.hpp"

namespace kestrune::app::viewer {

std::optional<core::connection::SocketAddress> lan_match(std::span<const LanPeer> peers, std::uint32_t id,
                                                         const proto::PublicKey& expected) {
  for (const auto& p : peers) {
    if (p.id == id && p.pubkey == expected) return p.addr;
  }
  return std::nullopt;
}

}  // namespace kestrune::app::viewer
