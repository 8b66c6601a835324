#include "app/host/accept_loop.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

#include "app/state/app_state.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::host {

namespace conn = core::connection;
using core::runtime::Task;

namespace {

std::atomic<std::uint64_t> g_next_sid{1};

// Keeps the hook alive for as long as its task runs.
Task<> serve_one(ServeConnection serve, shell::AppHandle app, std::shared_ptr<state::AppState> state,
                 IncomingConnection connection) {
  co_await serve(std::move(app), std::move(state), std::move(connection));
}

}  // namespace

std::uint64_t take_sid(std::atomic<std::uint64_t>& counter) { return counter.fetch_add(1) & kSidMask; }

std::uint64_t next_sid() { return take_sid(g_next_sid); }

std::string peer_label(std::uint32_t caller_relay_id, const std::optional<conn::SocketAddress>& entry_addr) {
  if (caller_relay_id >= core::ids::kMinDeviceId) return core::ids::format_device_id(caller_relay_id);
  if (entry_addr) return entry_addr->to_string();
  return std::string(kDirectPeerLabel);
}

void prune_and_append(std::vector<TaskHandle>& tasks, TaskHandle added) {
  std::erase_if(tasks, [](const TaskHandle& t) { return t.finished(); });
  tasks.push_back(std::move(added));
}

Task<> accept_loop(std::shared_ptr<conn::Node> node, shell::AppHandle app, std::shared_ptr<state::AppState> state,
                   std::string device_name, std::optional<conn::SocketAddress> relay_ip, ServeConnection serve) {
  const core::runtime::Executor ex =
      core::runtime::executor(node->runtime());
  for (;;) {
    // The node makes the queued session's weak node reference strong again;
    // sessions of a node that went are closed with it and never come here.
    std::optional<conn::Session> taken;
    try {
      taken = co_await node->next_incoming();
    } catch (const boost::system::system_error& e) {
      // An abort while the queue is awaited ends the loop as quietly as any other.
      if (e.code() == boost::asio::experimental::error::channel_cancelled) co_return;
      throw;
    }
    if (!taken) co_return;
    conn::Session session = std::move(*taken);

    std::optional<conn::SocketAddress> entry_addr;
    if (auto path = session.path()) entry_addr = path->peer_addr;
    std::optional<proto::PublicKey> peer_key = co_await session.peer_key();
    std::string label = peer_label(session.caller_relay_id(), entry_addr);
    const std::uint64_t sid = next_sid();
    core::log::debug(kOnlineLogTarget, kIncomingSessionLog, {{"sid", sid}, {"wire_sid", session.id()}});

    if (!serve) continue;  // dropping the handle removes its entry
    IncomingConnection connection{std::move(session), sid, std::move(label), peer_key, device_name, relay_ip};
    Task<> task = serve_one(serve, app, state, std::move(connection));
    TaskHandle handle = TaskHandle::spawn(ex, std::move(task), "host connection");
    state->host_tasks->with([&](std::vector<TaskHandle>& tasks) { prune_and_append(tasks, std::move(handle)); });
  }
}

}  // namespace kestrune::app::host
