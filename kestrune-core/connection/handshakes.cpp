// The handshake budget: token buckets in front of a bounded queue of
// handshake datagrams, served by a few tasks on the worker pool.

#include "kestrune-core/connection/handshakes.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <variant>

#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/relay_frames.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-proto/probe.hpp"
#include "kestrune-proto/v6_extension.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

// Tokens are credited only when a bucket is looked at, from the time since its last look. At 8 a
// second with a burst of 16, a bucket holding 2 tokens has 6 after half a second and stays at 16
// from 1.75 s on.
void TokenBuckets::refill(Bucket& bucket, const TokenRate& rate, platform::MonoTime now) {
  const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  if (elapsed > 0) bucket.tokens = std::min(rate.burst, bucket.tokens + elapsed * rate.per_second);
  // The time never moves back: callers read the clock before they get the queue's lock, so a
  // reading may arrive late, and going back would credit the same interval twice.
  bucket.at = std::max(bucket.at, now);
}

// A bucket that has refilled to its burst equals the one a new caller gets, so erasing it gives
// nobody extra tokens.
void TokenBuckets::forget_full(platform::MonoTime now) {
  for (auto it = callers_.begin(); it != callers_.end();) {
    refill(it->second, per_caller_, now);
    it = it->second.tokens >= per_caller_.burst ? callers_.erase(it) : std::next(it);
  }
}

// Tokens are taken only at the end, once both buckets hold at least one, so a refusal costs
// neither of them.
bool TokenBuckets::take(const SocketAddress& group, platform::MonoTime now) {
  if (!all_) all_ = Bucket{.tokens = total_.burst, .at = now};
  refill(*all_, total_, now);
  // Without a token in total, no caller's bucket is even looked at, so a
  // flood from ever new addresses adds no buckets.
  if (all_->tokens < 1) return false;
  auto it = callers_.find(group);
  if (it == callers_.end()) {
    if (callers_.size() >= kTrackedCallers) forget_full(now);
    // With no full bucket to forget, a new group is refused. Evicting a part-used bucket instead
    // would hand its caller a whole new burst on return.
    if (callers_.size() >= kTrackedCallers) return false;
    it = callers_.emplace(group, Bucket{.tokens = per_caller_.burst, .at = now}).first;
  }
  refill(it->second, per_caller_, now);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  all_->tokens -= 1;
  return true;
}

// The tokens go before the room check, so a datagram that finds the queue full has still spent
// them.
HandshakeQueue::Offered HandshakeQueue::offer(HelloPath path, const SocketAddress& group, ByteView datagram,
                                              const SocketAddress& from, platform::MonoTime now) {
  std::scoped_lock lock(mu_);
  TokenBuckets& buckets = path == HelloPath::Direct ? direct_ : relayed_;
  if (!buckets.take(group, now)) {
    ++counts_.over_budget;
    return Offered::OverBudget;
  }
  if (queue_.size() >= capacity_) {
    ++counts_.overflow;
    return Offered::Full;
  }
  queue_.push_back(PendingHandshake{.datagram = Bytes(datagram.begin(), datagram.end()), .from = from});
  ++counts_.queued;
  // The server's slot is taken under the same lock as the push, before its task exists. With two
  // slots, two offers in a row start a server each and a third is only queued.
  if (serving_ >= servers_) return Offered::Queued;
  ++serving_;
  return Offered::QueuedServe;
}

// Finding the queue empty and giving up the slot are one step under the lock. An offer comes
// either before it, and its datagram is seen, or after it, and starts a server; otherwise a
// datagram could wait with nobody serving.
std::optional<PendingHandshake> HandshakeQueue::take_or_retire() {
  std::scoped_lock lock(mu_);
  if (queue_.empty()) {
    --serving_;
    return std::nullopt;
  }
  std::optional<PendingHandshake> next(std::move(queue_.front()));
  queue_.pop_front();
  ++counts_.served;
  return next;
}

// Not for a server that take_or_retire already retired: a second decrement could wrap the unsigned
// count, and offer would then start no more servers.
void HandshakeQueue::retire() {
  std::scoped_lock lock(mu_);
  --serving_;
}

void HandshakeQueue::finished() {
  std::scoped_lock lock(mu_);
  ++counts_.finished;
}

HandshakeCounts HandshakeQueue::counts() const {
  std::scoped_lock lock(mu_);
  return counts_;
}

std::size_t HandshakeQueue::pending() const {
  std::scoped_lock lock(mu_);
  return queue_.size();
}

namespace {

// One queued datagram, decoded again: a Hello from a caller, or the relay's
// Incoming (only these two are queued).
asio::awaitable<void> handle_handshake(NodeCore& node, const PendingHandshake& pending) {
  if (pending.from == node.relay_addr()) {
    auto frame = proto::decode_relay_frame(pending.datagram);
    if (!frame) co_return;
    if (const auto* incoming = std::get_if<proto::Incoming>(&frame.value())) co_await on_incoming(node, *incoming);
    co_return;
  }
  auto msg = proto::decode_peer_msg(pending.datagram);
  if (!msg) co_return;
  if (const auto* hello = std::get_if<proto::Hello>(&msg.value())) {
    co_await on_direct_hello(node, *hello, ext::read(pending.datagram, ext::Carrier::HelloDatagram), pending.from);
  }
}

// Serves the queue until it is empty; holds the node only for one handshake
// at a time.
asio::awaitable<void> serve_handshakes(std::weak_ptr<Node> weak) {
  for (;;) {
    auto held = weak.lock();
    // The queue went with the node, so there is no slot to give back.
    if (!held) co_return;
    NodeCore& node = core_of(*held);
    auto pending = node.handshakes.take_or_retire();
    if (!pending) co_return;
    try {
      co_await handle_handshake(node, *pending);
    } catch (...) {
      // The throw skips take_or_retire, so the slot is returned here; a lost slot would count as a
      // running server for good.
      node.handshakes.retire();
      throw;
    }
    node.handshakes.finished();
  }
}

}  // namespace

void offer_handshake(NodeCore& node, const SocketAddress& caller, ByteView datagram, const SocketAddress& from) {
  // The sender picks the set of buckets, the caller's group the bucket in it. For a relayed Hello
  // these are two different addresses.
  const HelloPath path = from == node.relay_addr() ? HelloPath::Relayed : HelloPath::Direct;
  if (node.handshakes.offer(path, caller_group(caller), datagram, from, node.clock().now()) !=
      HandshakeQueue::Offered::QueuedServe)
    return;
  runtime::spawn(runtime::executor(node.runtime()), serve_handshakes(node.weak_from_this()), "handshakes");
}

}  // namespace kestrune::core::connection
