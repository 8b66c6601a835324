#pragma once
// Node-internal: the control strand. A received datagram whose handling takes
// the handshake lock (punches and their answers, the answer to a Hello, the
// relay's PeerFound) is copied here and handled by one task, in arrival
// order, so the receive loop goes straight on to the next datagram. While a
// Data datagram waits here (its session may be the one a queued answer
// makes), later Data follows it here, so no payload overtakes another.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"
#include "kestrune-core/connection/socket_address.hpp"

namespace kestrune::core::connection {

struct NodeCore;

// Bounds what an outside sender can park here; past it datagrams are dropped
// and counted.
inline constexpr std::size_t kControlQueueCapacity = 256;

struct ControlDatagram {
  Bytes datagram;
  SocketAddress from;
  bool data = false;  // session data that had to keep its place behind the rest
};

class ControlStrand {
 public:
  enum class Offered {
    Queued,       // the server is on it
    QueuedServe,  // queued, and the caller starts the server
    Full,
  };
  Offered offer(ByteView datagram, const SocketAddress& from, bool data);
  // The next datagram for the server; none, and the server is retired.
  std::optional<ControlDatagram> take_or_retire();
  // After a queued datagram is handled (or its handling threw).
  void handled(const ControlDatagram& done);
  // A server that ends early (its handling threw).
  void retire();

  // Data waits here: later Data must follow it. One load on the data path.
  bool holds_data() const { return data_.load(std::memory_order_acquire) > 0; }
  // Something queued or being handled: Data for a session not (yet) in the
  // table may be for one a queued answer is about to make.
  bool busy() const { return busy_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mu_;  // guards the queue, serving_ and dropped_
  std::deque<ControlDatagram> queue_;
  bool serving_ = false;
  std::uint64_t dropped_ = 0;
  std::atomic<std::size_t> data_{0};  // queued Data not yet handled
  std::atomic<bool> busy_{false};
};

// The receive loop's side: queued for the strand, or dropped and counted.
void offer_control(NodeCore& node, ByteView datagram, const SocketAddress& from, bool data);

}  // namespace kestrune::core::connection
