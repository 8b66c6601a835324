// Where relay rendezvous frames reach the connect code. Until that code
// answers relayed Hellos and completes relay connects, both are dropped.

#include "kestrune-core/connection/node.hpp"

namespace kestrune::core::connection {

boost::asio::awaitable<void> Node::on_incoming(const proto::Incoming&) { co_return; }

boost::asio::awaitable<void> Node::on_peer_found(const proto::PeerFound&) { co_return; }

}  // namespace kestrune::core::connection
