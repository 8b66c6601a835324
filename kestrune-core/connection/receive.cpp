// The receive loops: one per socket, each feeding its datagrams to
// handle_datagram strictly one after another.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::connection {

namespace {
constexpr std::chrono::milliseconds kRecvErrorBackoff{50};
}

RecvErrorAction classify_recv_error(const std::error_code& error) {
  if (error == std::errc::connection_reset || error == std::errc::connection_refused ||
      error == std::errc::host_unreachable || error == std::errc::network_unreachable)
    return RecvErrorAction::Skip;
  return RecvErrorAction::Backoff;
}

asio::awaitable<void> Node::recv_loop(std::weak_ptr<Node> weak, bool v6) {
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<LoopStop> stop;
  runtime::Clock* clock = nullptr;
  {
    auto node = weak.lock();
    if (!node) co_return;
    socket = v6 ? node->sockets_->v6 : node->sockets_->primary;
    stop = v6 ? node->sockets_->stop_v6 : node->sockets_->stop_primary;
    clock = node->clock_;
    if (!socket || !stop) co_return;
  }

  // One buffer for the loop's whole life; each datagram is a view into it.
  std::vector<std::uint8_t> buffer(kRecvBufferBytes);
  udp::endpoint from;
  for (;;) {
    if (stop->raised()) co_return;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (stop->raised()) co_return;
    if (!ec) {
      auto node = weak.lock();
      if (!node) co_return;
      co_await node->handle_datagram(ByteView(buffer.data(), n), from_endpoint(from));
      continue;
    }
    if (ec == asio::error::operation_aborted) continue;
    if (classify_recv_error(ec) == RecvErrorAction::Skip) continue;
    if (auto node = weak.lock()) node->warn_limited(kNodeLogTarget, kRecvErrorLog, {{"e", ec.message()}});
    co_await clock->sleep_for(kRecvErrorBackoff);
  }
}

}  // namespace kestrune::core::connection
