#pragma once
// Node-internal: frames from the relay's address. Registration answers and
// refusals are recorded for the waiting tasks, re-registration follows when
// the relay lost or doubts us, and rendezvous frames (a caller's hello, the
// answer to our connect) go on to the handshake code after a length check.

#include <boost/asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

struct NodeCore;

// Every frame from the relay but Relayed, which dispatch delivers; a
// caller's Incoming goes to the handshake queue as the datagram it came in.
boost::asio::awaitable<void> on_relay_frame(NodeCore& node, proto::BorrowedRelayFrame& frame, ByteView datagram);

// Rendezvous frames whose blobs passed the length check (relay_rendezvous.cpp);
// on_incoming runs on a handshake server.
boost::asio::awaitable<void> on_incoming(NodeCore& node, const proto::Incoming& frame);
boost::asio::awaitable<void> on_peer_found(NodeCore& node, const proto::PeerFound& frame);

}  // namespace kestrune::core::connection
