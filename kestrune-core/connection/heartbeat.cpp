// The keepalive task: one Keepalive to the relay every 10 s while the node is
// registered. It holds the node weakly and ends when the node goes.

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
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

void Node::start_heartbeat() {
  std::scoped_lock lock(heartbeat_mu_);
  if (heartbeat_ && !heartbeat_->finished.load()) return;
  auto task = std::make_shared<HeartbeatTask>();
  // The node holds the task through an owner whose end stops it.
  auto owner = std::make_shared<HeartbeatOwner>();
  owner->task = task;
  heartbeat_ = std::shared_ptr<HeartbeatTask>(owner, task.get());
  runtime::spawn(runtime::executor(*runtime_), heartbeat_loop(weak_from_this(), std::move(task)), "heartbeat");
}

asio::awaitable<void> Node::heartbeat_loop(std::weak_ptr<Node> weak, std::shared_ptr<HeartbeatTask> task) {
  struct MarkFinished {
    HeartbeatTask& task;
    ~MarkFinished() { task.finished.store(true); }
  } mark{*task};

  std::optional<runtime::MonoTime> next;
  for (;;) {
    runtime::Clock* clock = nullptr;
    {
      auto node = weak.lock();
      if (!node) co_return;
      clock = &node->clock();
      if (!next) next = clock->now();
    }
    // Sleeping holds no reference; missed ticks come at once, one by one.
    if (co_await runtime::with_deadline(*clock, *next, task->stop.notified()) == runtime::Winner::Operation)
      co_return;
    *next += kHeartbeatPeriod;

    auto node = weak.lock();
    if (!node) co_return;
    std::optional<std::uint32_t> id;
    std::optional<proto::RelayToken> token;
    {
      auto state = co_await node->lock_state();
      id = state->relay_id;
      token = state->token;
    }
    if (id && token) {
      const Bytes keepalive = proto::encode_keepalive(*id, *token);
      (void)co_await node->send_to(node->relay_addr_, keepalive);
    }
  }
}

}  // namespace kestrune::core::connection
