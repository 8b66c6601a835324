// The receive loops: one per socket, each feeding its datagrams to
// handle_datagram strictly one after another. Weak loops: a wait for the
// next datagram holds nothing, the body holds the node for one datagram.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/weak_task.hpp"

namespace kestrune::core::connection {

namespace {

constexpr std::chrono::milliseconds kRecvErrorBackoff{50};
// Datagrams taken straight from the socket before the loop goes back
// through the reactor once, so other work on the thread gets its turn.
constexpr int kInlineBurst = 64;

// What one loop keeps between its wait and its body.
struct RecvLoopState {
  std::weak_ptr<Node> node;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<LoopStop> stop;
  runtime::Clock* clock = nullptr;
  // One buffer for the loop's whole life; each datagram is a view into it.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kRecvBufferBytes);
  udp::endpoint from;
  std::size_t size = 0;
  int inline_left = 0;
};

// What a receive error means for the loop: try again now, or after a pause.
bool error_is_quiet(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || classify_recv_error(ec) == RecvErrorAction::Skip;
}

// The next datagram into the loop's buffer; false once the loop is stopped.
runtime::Task<bool> next_datagram(RecvLoopState& s) {
  for (;;) {
    if (s.stop->raised()) co_return false;
    // While datagrams keep coming they are read on this thread without a
    // trip through the reactor (the socket is non-blocking).
    if (s.inline_left > 0) {
      --s.inline_left;
      boost::system::error_code ec;
      const std::size_t n = s.socket->receive_from(asio::buffer(s.buffer), s.from, 0, ec);
      if (!ec) {
        s.size = n;
        co_return true;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        s.inline_left = 0;
      } else if (error_is_quiet(ec)) {
        continue;
      } else {
        if (auto node = s.node.lock()) node->warn_limited(kNodeLogTarget, kRecvErrorLog, {{"e", ec.message()}});
        co_await s.clock->sleep_for(kRecvErrorBackoff);
        continue;
      }
    }
    auto [ec, n] = co_await s.socket->async_receive_from(asio::buffer(s.buffer), s.from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (s.stop->raised()) co_return false;
    if (!ec) {
      s.size = n;
      s.inline_left = kInlineBurst;
      co_return true;
    }
    if (error_is_quiet(ec)) continue;
    if (auto node = s.node.lock()) node->warn_limited(kNodeLogTarget, kRecvErrorLog, {{"e", ec.message()}});
    co_await s.clock->sleep_for(kRecvErrorBackoff);
  }
}

}  // namespace

RecvErrorAction classify_recv_error(const std::error_code& error) {
  if (error == std::errc::connection_reset || error == std::errc::connection_refused ||
      error == std::errc::host_unreachable || error == std::errc::network_unreachable)
    return RecvErrorAction::Skip;
  return RecvErrorAction::Backoff;
}

void Node::start_loops() {
  for (const bool v6 : {true, false}) {
    auto state = std::make_shared<RecvLoopState>();
    state->node = weak_from_this();
    state->socket = v6 ? sockets_->v6 : sockets_->primary;
    state->stop = v6 ? sockets_->stop_v6 : sockets_->stop_primary;
    state->clock = clock_;
    if (!state->socket || !state->stop) continue;
    // On the loop's own strand, where its stop cancels the wait.
    auto loop = runtime::weak_loop(
        weak_from_this(), [state]() { return next_datagram(*state); },
        [state](std::shared_ptr<Node> node) -> runtime::Task<bool> {
          co_await node->handle_datagram(ByteView(state->buffer.data(), state->size), from_endpoint(state->from));
          co_return true;
        });
    asio::co_spawn(state->stop->strand(), std::move(loop), [name = std::string(v6 ? "recv6" : "recv")](
                                                               std::exception_ptr e) {
      runtime::detail::report_task_end(e, name);
    });
  }
}

}  // namespace kestrune::core::connection
