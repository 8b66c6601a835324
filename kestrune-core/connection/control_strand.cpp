// The control strand: a bounded queue of received datagrams that need the
// handshake lock, served by one task at a time on the worker pool.

#include "kestrune-core/connection/control_strand.hpp"

#include <memory>
#include <utility>

#include "kestrune-core/connection/dispatch.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

// Queues received datagrams and handles them one at a time in arrival order. offer copies the
// bytes in and says whether a serving task must be started; serve_control then takes and handles
// datagrams until the queue is empty. mu_ guards the queue, serving_ and the drop count, while
// data_ and busy_ are atomics. serving_ keeps a second task from starting while one runs.
ControlStrand::Offered ControlStrand::offer(ByteView datagram, const SocketAddress& from, bool data) {
  std::scoped_lock lock(mu_);
  if (queue_.size() >= kControlQueueCapacity) {
    ++dropped_;
    return Offered::Full;
  }
  queue_.push_back(ControlDatagram{.datagram = Bytes(datagram.begin(), datagram.end()), .from = from, .data = data});
  if (data) data_.fetch_add(1, std::memory_order_release);
  busy_.store(true, std::memory_order_release);
  if (serving_) return Offered::Queued;
  serving_ = true;
  return Offered::QueuedServe;
}

// The empty check and the clearing of serving_ share one lock, so an offer made at that moment is
// either left to this task or starts a new one.
std::optional<ControlDatagram> ControlStrand::take_or_retire() {
  std::scoped_lock lock(mu_);
  if (queue_.empty()) {
    serving_ = false;
    busy_.store(false, std::memory_order_release);
    return std::nullopt;
  }
  std::optional<ControlDatagram> next(std::move(queue_.front()));
  queue_.pop_front();
  return next;
}

// Called after handling, so data_ also counts the datagram in progress.
void ControlStrand::handled(const ControlDatagram& done) {
  if (done.data) data_.fetch_sub(1, std::memory_order_release);
}

// For a task that ends on an exception: busy_ stays true while datagrams wait, and the next
// accepted offer starts a new task to serve them.
void ControlStrand::retire() {
  std::scoped_lock lock(mu_);
  serving_ = false;
  busy_.store(!queue_.empty(), std::memory_order_release);
}

std::uint64_t ControlStrand::dropped() const {
  std::scoped_lock lock(mu_);
  return dropped_;
}

namespace {

// Serves the queue until it is empty; holds the node for one datagram at a time.
asio::awaitable<void> serve_control(std::weak_ptr<Node> weak) {
  for (;;) {
    auto held = weak.lock();
    if (!held) co_return;
    NodeCore& node = core_of(*held);
    auto next = node.control.take_or_retire();
    if (!next) co_return;
    try {
      co_await handle_queued_control(node, *next);
    } catch (...) {
      node.control.handled(*next);
      node.control.retire();
      throw;
    }
    node.control.handled(*next);
  }
}

}  // namespace

void offer_control(NodeCore& node, ByteView datagram, const SocketAddress& from, bool data) {
  if (node.control.offer(datagram, from, data) != ControlStrand::Offered::QueuedServe) return;
  runtime::spawn(runtime::executor(node.runtime()), serve_control(node.weak_from_this()), "control");
}

}  // namespace kestrune::core::connection
