// Where dispatch hands over to the handshake, relay-frame and path code.
// Until the path code is in place no punch moves a session's path.

#include "kestrune-core/connection/node.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

bool Node::offer_path(SessionEntry&, const SocketAddress&, PathRule) { return false; }

}  // namespace kestrune::core::connection
