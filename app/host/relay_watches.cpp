#include "app/host/relay_watches.hpp"

#include <string>
#include <utility>

#include "app/account/account.hpp"
#include "app/host/accept_loop.hpp"
#include "app/host/go_offline.hpp"
#include "app/host/online_events.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"

namespace kestrune::app::host {

namespace conn = core::connection;
using core::runtime::Task;

namespace {

// The same object, told without holding it.
bool same_node(const std::weak_ptr<conn::Node>& watched, const std::shared_ptr<conn::Node>& current) {
  return current && !watched.owner_before(current) && !current.owner_before(watched);
}

}  // namespace

Task<> relay_reregistered(RelayWatch watch) {
  for (;;) {
    co_await watch.signal->notified();
    std::optional<std::uint32_t> id;
    {
      auto node = watch.node.lock();
      if (!node) co_return;
      id = co_await node->watch_relay_id();
    }
    // One signal can wake the watch twice (a wake-up also leaves a permit for
    // the next wait), and the node signals only a changed id: an id already
    // advertised is not advertised again.
    if (!id || *id == watch.advertised) continue;
    watch.advertised = *id;
    core::log::warn(kOnlineLogTarget, kRelayReissuedLog, {{"id", *id}});
    if (auto beacon = watch.beacon.lock()) co_await beacon->update_announce(*id);
    emit_online_event(watch.app, *watch.state, kNodeIdEvent, core::json::Value(core::ids::format_device_id(*id)));
    if (auto account = watch.app.states ? watch.app.states->try_get<account::Account>() : nullptr) {
      account->set_relay_id(watch.app, std::to_string(*id));
    }
  }
}

Task<> relay_version_rejected(RelayWatch watch) {
  co_await watch.signal->notified();
  if (watch.node.expired()) co_return;
  // After any going online or offline in progress: a newer node there is
  // not this watch's to stop.
  auto turn = co_await watch.state->online_lock->acquire();
  if (!same_node(watch.node, watch.state->node->get())) co_return;
  core::log::warn(kOnlineLogTarget, kRelayVersionRejectedLog);
  if (auto beacon = watch.beacon.lock()) co_await beacon->update_announce(std::nullopt);
  co_await stop_node(watch.state);
  emit_online_event(watch.app, *watch.state, kNodeVersionErrorEvent, core::json::Value(nullptr));
}

void start_relay_watches(const std::shared_ptr<conn::Node>& node, std::uint32_t registered_id,
                         const shell::AppHandle& app, const std::shared_ptr<state::AppState>& state,
                         const std::shared_ptr<LanBeacon>& beacon) {
  const auto ex = core::runtime::executor(node->runtime());
  RelayWatch ids{node->relay_id_changed(), node, app, state, beacon, registered_id};
  RelayWatch version{node->version_error(), node, app, state, beacon, registered_id};
  core::runtime::spawn(ex, relay_reregistered(std::move(ids)), "relay-id watch");
  core::runtime::spawn(ex, relay_version_rejected(std::move(version)), "version-refusal watch");
}

}  // namespace kestrune::app::host
