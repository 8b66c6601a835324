#pragma once
// Node-internal: answering a consumed Hello. The accepted session is
// installed, the answer goes back the way the Hello came (a HelloAck to the
// peer, or an Answer through the relay), the punches follow, and the session
// joins the incoming queue.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "common/bytes.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

struct NodeCore;

// A HelloAck followed by the extension bytes.
Bytes hello_ack_with(std::uint64_t session, const proto::PublicKey& key, const proto::Salt& salt,
                     ByteView extension);

boost::asio::awaitable<void> answer_hello(NodeCore& node, AcceptedHello accepted);
boost::asio::awaitable<void> refuse_hello(NodeCore& node, const RefusedHello& refused);

}  // namespace kestrune::core::connection
