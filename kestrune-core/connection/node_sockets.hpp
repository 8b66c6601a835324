#pragma once
// Node-internal: the node's sockets, the stop of each receive loop and the
// address conversions. Only the node's own .cpp files include this (Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "platform/qos.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

namespace qos {
class QosState;
}

// The stop of one receive loop. Raised once; the loop ends at its next wait,
// and a wait already in progress is cancelled on the loop's own strand, so a
// stop raised while the loop is busy is never lost.
class LoopStop {
 public:
  LoopStop(Strand strand, std::weak_ptr<udp::socket> socket) : strand_(std::move(strand)), socket_(std::move(socket)) {}
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  const Strand& strand() const { return strand_; }

 private:
  std::atomic<bool> raised_{false};
  Strand strand_;
  std::weak_ptr<udp::socket> socket_;
};

struct SocketSet {
  std::shared_ptr<udp::socket> primary;
  std::shared_ptr<udp::socket> v6;  // only beside an IPv4 primary
  std::shared_ptr<LoopStop> stop_primary;
  std::shared_ptr<LoopStop> stop_v6;
  std::mutex send6_mu;  // one IPv6 send's get-set-send-restore of the hop limit
  udp::endpoint local;
  std::optional<udp::endpoint> local6;
  // The primary socket as the flow service and the sends name it.
  platform::qos::Socket primary_qos;
};

udp::endpoint to_endpoint(const SocketAddress& addr);

// One datagram straight from this thread, as Node::send_to sends it; none
// when the socket's send buffer is full (send_to then waits for room).
std::optional<Node::SendResult> send_now(SocketSet& sockets, qos::QosState& qos, const SocketAddress& to,
                                         ByteView bytes);
// Datagrams to one address straight from this thread, several per system
// call where the socket takes them, marked as send_now marks them. Stops at
// the first datagram that does not go: a full send buffer, or an error.
struct BatchNow {
  std::size_t sent = 0;  // from the front
  bool full = false;     // stopped by a full send buffer (send_to then waits for room)
  std::error_code error;  // else what stopped it, when not all went
};
BatchNow send_batch_now(SocketSet& sockets, qos::QosState& qos, const SocketAddress& to,
                        std::span<const ByteView> datagrams);
SocketAddress from_endpoint(const udp::endpoint& ep);

}  // namespace kestrune::core::connection
