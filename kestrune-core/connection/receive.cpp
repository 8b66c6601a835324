// The receive loops: one per socket, each feeding its datagrams to
// dispatch strictly one after another. Datagrams are taken from the
// socket in batches (one system call for many); weak loops: a wait for the
// next batch holds nothing, the body holds the node for one batch.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "kestrune-core/connection/receive.hpp"

#include "kestrune-core/connection/dispatch.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/weak_task.hpp"
#include "platform/datagram_batch.hpp"

namespace kestrune::core::connection {

namespace {

constexpr std::chrono::milliseconds kRecvErrorBackoff{50};
// Datagrams one system call may take.
constexpr std::size_t kBatchSlots = 16;
// Batches taken straight from the socket before the loop goes back through
// the reactor once, so other work on the thread gets its turn.
constexpr int kInlineBatches = 4;

// What one loop keeps between its wait and its body.
struct RecvLoopState {
  RecvLoopState() {
    // Left uninitialised: a slot's pages are touched only by the datagrams
    // that land in it.
    buffer.reset(new std::uint8_t[kBatchSlots * kRecvBufferBytes]);
    for (std::size_t i = 0; i < kBatchSlots; ++i) {
      slots[i].buffer = std::span(buffer.get() + i * kRecvBufferBytes, kRecvBufferBytes);
    }
  }
  std::weak_ptr<Node> node;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<LoopStop> stop;
  runtime::Clock* clock = nullptr;
  // One buffer for the loop's whole life; each datagram is a view into it.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::array<platform::DatagramSlot, kBatchSlots> slots;
  std::size_t count = 0;  // slots filled by the last batch
  int inline_left = 0;
};

// What a receive error means for the loop: try again now, or after a pause.
bool error_is_quiet(const std::error_code& ec) {
  return ec == boost::system::error_code(asio::error::operation_aborted) ||
         classify_recv_error(ec) == RecvErrorAction::Skip;
}

// The next batch into the loop's slots; false once the loop is stopped.
runtime::Task<bool> next_batch(RecvLoopState& s) {
  s.count = 0;
  for (;;) {
    if (s.stop->raised()) co_return false;
    // While datagrams keep coming they are read on this thread without a
    // trip through the reactor (the socket is non-blocking).
    if (s.inline_left > 0) {
      --s.inline_left;
      auto got = platform::receive_batch(s.socket->native_handle(), s.slots);
      if (got) {
        s.count = got.value();
        co_return true;
      }
      const std::error_code ec = got.error();
      if (platform::would_block(ec)) {
        s.inline_left = 0;
      } else if (error_is_quiet(ec)) {
        continue;
      } else {
        if (auto node = s.node.lock()) warn_limited(core_of(*node), kNodeLogTarget, kRecvErrorLog, {{"e", ec.message()}});
        co_await s.clock->sleep_for(kRecvErrorBackoff);
        continue;
      }
    }
    auto [wait_ec] = co_await s.socket->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (s.stop->raised()) co_return false;
    const std::error_code ec = wait_ec;
    if (!ec) {
      s.inline_left = kInlineBatches;
      continue;
    }
    if (error_is_quiet(ec)) continue;
    if (auto node = s.node.lock()) warn_limited(core_of(*node), kNodeLogTarget, kRecvErrorLog, {{"e", ec.message()}});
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

void start_receive_loops(NodeCore& node) {
  for (const bool v6 : {true, false}) {
    auto state = std::make_shared<RecvLoopState>();
    state->node = node.weak_from_this();
    state->socket = v6 ? node.sockets->v6 : node.sockets->primary;
    state->stop = v6 ? node.sockets->stop_v6 : node.sockets->stop_primary;
    state->clock = &node.clock();
    if (!state->socket || !state->stop) continue;
    // On the loop's own strand, where its stop cancels the wait.
    auto loop = runtime::weak_loop(
        node.weak_from_this(), [state]() { return next_batch(*state); },
        [state](std::shared_ptr<Node> held) -> runtime::Task<bool> {
          NodeCore& node = core_of(*held);
          for (std::size_t i = 0; i < state->count; ++i) {
            const platform::DatagramSlot& slot = state->slots[i];
            for (std::size_t k = 0, n = platform::datagram_count(slot); k < n; ++k) {
              const ByteView datagram = platform::datagram_at(slot, k);
              if (!deliver_if_data(node, datagram, slot.from)) co_await handle_control_datagram(node, datagram, slot.from);
            }
          }
          co_return true;
        });
    asio::co_spawn(state->stop->strand(), std::move(loop), [name = std::string(v6 ? "recv6" : "recv")](
                                                               std::exception_ptr e) {
      runtime::detail::report_task_end(e, name);
    });
  }
}

}  // namespace kestrune::core::connection
