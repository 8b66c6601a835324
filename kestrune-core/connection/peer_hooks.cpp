// Where dispatch hands over to the handshake, relay-frame and path code.
// Until that code is in place these keep every state as it is: Hello and
// HelloAck are dropped, no punch moves a session's path and no pending
// connect is woken.

#include "kestrune-core/connection/node.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

asio::awaitable<void> Node::on_direct_hello(const proto::Hello&, std::optional<proto::v6_extension::Extension>,
                                            const SocketAddress&) {
  co_return;
}

asio::awaitable<void> Node::on_hello_ack(const proto::HelloAck&, std::optional<proto::v6_extension::Extension>,
                                         const SocketAddress&) {
  co_return;
}

bool Node::offer_path(SessionEntry&, const SocketAddress&, PathRule) { return false; }

void Node::punch_confirmed(NodeState&, std::uint64_t) {}

}  // namespace kestrune::core::connection
