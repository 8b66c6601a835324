#include "app/host/go_offline.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "app/host/accept_loop.hpp"
#include "app/host/online_events.hpp"
#include "app/host/port_map.hpp"
#include "app/host/session_tasks.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/connection/node.hpp"

#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::app::host {

using core::runtime::Task;

namespace {

// How long a stop waits for the node's sockets to close.
constexpr std::chrono::seconds kNodeCloseLimit{2};

std::vector<TaskHandle> take_host_tasks(state::AppState& state) {
  return state.host_tasks->with([](std::vector<TaskHandle>& tasks) { return std::exchange(tasks, {}); });
}

Task<> abort_and_join(std::vector<TaskHandle> tasks) {
  for (const TaskHandle& t : tasks) t.abort();
  for (const TaskHandle& t : tasks) co_await t.join();
}

}  // namespace

Task<> stop_node(std::shared_ptr<state::AppState> state) {
  // First, while the node still runs: the router's mapping is deleted.
  co_await port_map::stop(state);

  std::vector<TaskHandle> stopping;
  if (auto accept = state->accept_task->with([](std::optional<TaskHandle>& t) { return std::exchange(t, std::nullopt); })) {
    stopping.push_back(std::move(*accept));
  }
  for (TaskHandle& t : take_host_tasks(*state)) stopping.push_back(std::move(t));
  co_await abort_and_join(std::move(stopping));
  // What the accept loop started while the first pass ran.
  std::vector<TaskHandle> late = take_host_tasks(*state);
  co_await abort_and_join(std::move(late));

  // The node ends when its last holder lets go (a viewer session may hold it);
  // its receive loops then end and close its sockets on their strands. Going
  // online again binds the same port, so that is awaited (bounded: a holder
  // that stays leaves the port taken, and the bind then takes another).
  auto node = state->node->with([](std::shared_ptr<core::connection::Node>& n) { return std::exchange(n, nullptr); });
  std::shared_ptr<core::runtime::Notify> closed = node ? node->sockets_closed() : nullptr;
  node.reset();
  if (closed) {
    auto closing = closed->notified();
    (void)co_await core::runtime::with_timeout(core::runtime::system_clock(), kNodeCloseLimit, std::move(closing));
  }
}

Task<> take_offline_locked(shell::AppHandle app, std::shared_ptr<state::AppState> state) {
  co_await stop_node(state);
  state->node_port->store(0, std::memory_order_release);
  emit_online_event(app, *state, kNodePortEvent, core::json::Value(0));
}

Task<> take_offline(shell::AppHandle app, std::shared_ptr<state::AppState> state) {
  auto turn = co_await state->online_lock->acquire();
  co_await take_offline_locked(app, state);
}

Task<> go_offline(shell::AppHandle app) {
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st) co_return;
  co_await take_offline(app, st);
  core::log::info(kOnlineLogTarget, kGoOfflineLog);
}

}  // namespace kestrune::app::host
