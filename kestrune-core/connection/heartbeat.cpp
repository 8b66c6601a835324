// The keepalive task: one Keepalive to the relay every 10 s while the node is
// registered. A weak loop: it ends when the node goes or its owner stops it.

#include "kestrune-core/connection/heartbeat.hpp"

#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/relay_register.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/weak_task.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

struct HeartbeatTask {
  runtime::Notify stop;
  std::atomic<bool> finished{false};
};

namespace {

// Owned by the node: stopping the task is part of the node going away.
struct HeartbeatOwner {
  std::shared_ptr<HeartbeatTask> task;
  ~HeartbeatOwner() {
    if (task) task->stop.notify_all();
  }
};

}  // namespace

void start_heartbeat(NodeCore& node) {
  std::scoped_lock lock(node.heartbeat_mu);
  if (node.heartbeat && !node.heartbeat->finished.load()) return;
  auto task = std::make_shared<HeartbeatTask>();
  // The node holds the task through an owner whose end stops it.
  auto owner = std::make_shared<HeartbeatOwner>();
  owner->task = task;
  node.heartbeat = std::shared_ptr<HeartbeatTask>(owner, task.get());

  // The one timer: a deadline every period, missed ticks at once, one by
  // one; the wait holds no reference to the node.
  struct Timer {
    std::shared_ptr<HeartbeatTask> task;
    runtime::Clock* clock = nullptr;
    std::optional<runtime::MonoTime> next;
    ~Timer() {
      if (task) task->finished.store(true);
    }
  };
  auto timer = std::make_shared<Timer>();
  timer->task = std::move(task);
  timer->clock = &node.clock();
  runtime::spawn_weak_loop(
      runtime::executor(node.runtime()), node.weak_from_this(),
      [timer]() -> runtime::Task<bool> {
        if (!timer->next) timer->next = timer->clock->now();
        const auto winner = co_await runtime::with_deadline(*timer->clock, *timer->next, timer->task->stop.notified());
        if (winner == runtime::Winner::Operation) co_return false;
        *timer->next += kHeartbeatPeriod;
        co_return true;
      },
      [](std::shared_ptr<Node> held) -> runtime::Task<bool> {
        NodeCore& node = core_of(*held);
        if (const auto route = relay_route(node)) {
          const Bytes keepalive = proto::encode_keepalive(route->first, route->second);
          (void)co_await node.send_to(node.relay_addr(), keepalive);
        }
        co_return true;
      },
      "heartbeat");
}

}  // namespace kestrune::core::connection
