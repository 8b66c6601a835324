#pragma once
// Node-internal: where a received datagram goes. Relay frames by the relay's
// exact address, peer messages from everyone else; session data is opened
// and queued on the receiving thread, without the handshake lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "kestrune-core/connection/socket_address.hpp"

namespace kestrune::core::connection {

struct NodeCore;
struct ControlDatagram;

inline constexpr std::string_view kHelloRefusedRelayOnly = "inbound Hello refused: relay-only mode";
// Target kHandlersLogTarget, at most once a second per session.
inline constexpr std::string_view kInboxFullLog = "session inbound queue full — dropping payloads";

// Every received datagram, one at a time per socket, goes first to
// deliver_if_data: session data (direct, or inside the relay's frame) is
// delivered there and then, without a coroutine. It answers false for
// anything else, which goes to handle_control_datagram. Neither fails.
bool deliver_if_data(NodeCore& node, ByteView datagram, const SocketAddress& from);
boost::asio::awaitable<void> handle_control_datagram(NodeCore& node, ByteView datagram, SocketAddress from);

// One datagram the control strand kept, handled in its turn.
boost::asio::awaitable<void> handle_queued_control(NodeCore& node, const ControlDatagram& queued);

// The data path: one look-up under the table's route lock, then the open
// and the push on this thread. Past the session's inbound bound the payload
// is dropped; the drops are reported (kInboxFullLog). False: no such session.
bool deliver_data(NodeCore& node, std::uint64_t session, std::uint64_t seq, ByteView payload);

}  // namespace kestrune::core::connection
