#pragma once
// Node-internal: the handshake budget. An inbound Hello (straight from a
// caller, or inside the relay's Incoming) costs public-key work, and anyone
// can send one, so the receive loop never does that work: it takes a token
// from the caller's bucket (its IPv4 address, or its IPv6 /64) and one from
// the node's total, copies the datagram into a bounded queue and goes on to
// the next datagram. Callers through the relay (counted by the address the
// relay saw) have buckets and a total of their own, so a flood through the
// relay spends nothing of the direct callers' budget. A few tasks on the worker pool serve the queue. Without
// a token, or without room in the queue, the datagram is dropped and counted.
// Session data never waits behind a handshake.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::connection {

struct NodeCore;

struct TokenRate {
  double per_second = 0;
  double burst = 0;
};
// Per caller: a connect's Hello and its resends, several connects at once.
inline constexpr TokenRate kHelloRatePerCaller{.per_second = 8, .burst = 16};
inline constexpr TokenRate kHelloRateTotal{.per_second = 128, .burst = 128};
inline constexpr std::size_t kPendingHandshakes = 64;
// Tasks that serve the queue at once; the other workers stay free.
inline constexpr std::size_t kHandshakeServers = 2;
// Callers whose buckets are kept; full buckets go first when there are more.
inline constexpr std::size_t kTrackedCallers = 1024;

// Token buckets per caller group and in total. Plain state: the owner locks.
class TokenBuckets {
 public:
  TokenBuckets(TokenRate per_caller, TokenRate total) : per_caller_(per_caller), total_(total) {}
  // A token of `group` and one of the total, both or neither.
  bool take(const SocketAddress& group, platform::MonoTime now);
  std::size_t tracked() const { return callers_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    platform::MonoTime at{};
  };
  static void refill(Bucket& bucket, const TokenRate& rate, platform::MonoTime now);
  void forget_full(platform::MonoTime now);

  const TokenRate per_caller_;
  const TokenRate total_;
  std::map<SocketAddress, Bucket> callers_;
  std::optional<Bucket> all_;
};

// A datagram that carries a handshake, kept for a worker.
struct PendingHandshake {
  Bytes datagram;
  SocketAddress from;
};

struct HandshakeCounts {
  std::uint64_t queued = 0;
  std::uint64_t over_budget = 0;  // no token
  std::uint64_t overflow = 0;     // no room in the queue
  std::uint64_t served = 0;    // taken by a server
  std::uint64_t finished = 0;  // handled to its end
};

enum class HelloPath { Direct, Relayed };

class HandshakeQueue {
 public:
  HandshakeQueue(TokenRate per_caller = kHelloRatePerCaller, TokenRate total = kHelloRateTotal,
                 std::size_t capacity = kPendingHandshakes, std::size_t servers = kHandshakeServers)
      : direct_(per_caller, total), relayed_(per_caller, total), capacity_(capacity), servers_(servers) {}

  enum class Offered {
    Queued,       // a server is on it
    QueuedServe,  // queued, and the caller starts one more server
    OverBudget,
    Full,
  };
  Offered offer(HelloPath path, const SocketAddress& group, ByteView datagram, const SocketAddress& from,
                platform::MonoTime now);
  // The next pending handshake for a server; none, and that server is retired.
  std::optional<PendingHandshake> take_or_retire();
  // A server that ends early (its handshake threw).
  void retire();
  void finished();
  HandshakeCounts counts() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mu_;  // guards every field below
  TokenBuckets direct_;
  TokenBuckets relayed_;
  std::deque<PendingHandshake> queue_;
  const std::size_t capacity_;
  const std::size_t servers_;
  std::size_t serving_ = 0;
  HandshakeCounts counts_;
};

// The receive loop's side: the datagram (a Hello from `from`, or the relay's
// Incoming for a caller the relay saw at `caller`) queued for a worker, or
// dropped and counted.
void offer_handshake(NodeCore& node, const SocketAddress& caller, ByteView datagram, const SocketAddress& from);

}  // namespace kestrune::core::connection
