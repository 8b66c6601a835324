/*
 * Keeps at most one port mapping task in the state's slot and matches it to the settings. Going
 * online or a settings save leads to `apply_setting`, which swaps a new task in, or to `stop`,
 * which takes it out and waits for its end. The first start also spawns a loop that refreshes the
 * slot's current task at each network change. Tasks are swapped and read under the slot's lock,
 * while cancelling and awaiting happen outside it.
 */
#include "app/host/port_map.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "app/commands/table.hpp"
#include "app/netwatch/netwatch.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/connection/node.hpp"

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host::port_map {

namespace {

using core::portmap::PortMapHandle;
using Slot = state::Locked<std::optional<PortMapHandle>>;

// Guards `starter_cell`, which is written by `set_starter` and read at each task start.
std::mutex starter_mu;
Starter& starter_cell() {
  static Starter s;
  return s;
}
std::once_flag network_task_once;
std::atomic<int> network_tasks{0};

PortMapHandle start_task(std::shared_ptr<core::connection::Node> node) {
  // The starter is copied under the lock and called after it is released, so a starter may itself
  // call `set_starter` without deadlock.
  Starter s;
  {
    std::scoped_lock l(starter_mu);
    s = starter_cell();
  }
  return s ? s(std::move(node)) : core::portmap::start(std::move(node));
}

// Holds only the slot: it refreshes whatever task is there at each change.
core::runtime::Task<> network_change_task(std::shared_ptr<Slot> slot, netwatch::Subscription sub) {
  for (;;) {
    co_await netwatch::next_change(sub);
    // The refresh runs inside the slot's lock, so the task cannot be swapped out during the call;
    // an empty slot lets the change pass.
    slot->with([](std::optional<PortMapHandle>& h) {
      if (h) h->refresh();
    });
  }
}

}  // namespace

void set_starter(Starter starter) {
  std::scoped_lock l(starter_mu);
  starter_cell() = std::move(starter);
}

bool enabled(const state::AppState& st, const core::fs::EnvLookup& env) {
  // Both settings are read in one access, so they belong to the same saved configuration.
  const auto [on, mode] = st.settings->with(
      [](const core::config::Config& c) { return std::pair(c.port_mapping, c.network_mode); });
  if (!on || mode == core::config::NetworkMode::RelayOnly) return false;
  // Only the exact text "0" turns mapping off; an unset variable, an empty one or "00" leaves it
  // on.
  const auto v = env(kPortMapEnv);
  return !(v && *v == "0");
}

void apply_setting(const shell::AppHandle& app, const std::shared_ptr<state::AppState>& st,
                   std::shared_ptr<core::connection::Node> node) {
  // When disabled, a task already in the slot stays there; removing it is the work of `stop`.
  if (!enabled(*st, app.env)) return;
  std::optional<PortMapHandle> old = st->port_map_slot->with([&](std::optional<PortMapHandle>& h) {
    return std::exchange(h, start_task(std::move(node)));
  });
  old.reset();  // cancelled without a deletion, outside the lock
  std::call_once(network_task_once, [&] {
    ++network_tasks;
    core::runtime::spawn(network_change_task(st->port_map_slot, netwatch::subscribe()), "port mapping network changes");
  });
}

// The slot is emptied before the wait, so a second call meanwhile finds nothing and returns at
// once.
core::runtime::Task<> stop(std::shared_ptr<state::AppState> st) {
  std::optional<PortMapHandle> h =
      st->port_map_slot->with([](std::optional<PortMapHandle>& s) { return std::exchange(s, std::nullopt); });
  if (h) co_await PortMapHandle::stop(std::move(*h));
}

core::runtime::Task<> sync_with_config(shell::AppHandle app, std::shared_ptr<state::AppState> st) {
  const bool on = enabled(*st, app.env);
  // Only a mismatch acts: on without a task starts one if a node is online, off with a task stops
  // it, and a running task is not restarted by a save.
  const bool held = st->port_map_slot->with([](const std::optional<PortMapHandle>& h) { return h.has_value(); });
  if (on && !held) {
    auto node = st->node->get();
    if (node) apply_setting(app, st, std::move(node));
  } else if (!on && held) {
    co_await stop(st);
  }
}

std::optional<core::portmap::Status> status(const state::AppState& st) {
  return st.port_map_slot->with(
      [](const std::optional<PortMapHandle>& h) { return h ? h->status() : std::nullopt; });
}

// `st` is needed only during this call: the returned task owns a share of the slot.
core::runtime::Task<> refresh_on_changes(const state::AppState& st, netwatch::Subscription changes) {
  return network_change_task(st.port_map_slot, std::move(changes));
}

int network_change_tasks_started() { return network_tasks.load(); }

void register_commands(commands::Registry& registry) {
  using Row = commands::rows::port_mapping_status;
  registry.set<Row>([](std::shared_ptr<state::AppState> st) {
    const auto s = status(*st);
    // The answer stays null both without a task and while the task has no status to give.
    commands::Answer<Row> answer = commands::Reply::null();
    if (s) {
      answer = commands::Reply::of(
          commands::PortMapping{std::string(core::portmap::json_name(s->method)), s->external.to_string()});
    }
    return answer;
  });
}

}  // namespace kestrune::app::host::port_map

#pragma GCC diagnostic pop
