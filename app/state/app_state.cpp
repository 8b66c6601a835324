/*
 * Builds the application state with every cell allocated and at its start value, so code that
 * receives the record can use a cell without checking its outer pointer. The header only
 * forward-declares many of the cell types; the includes here complete them, which make_shared
 * needs. Nothing is loaded or started here.
 */
#include "app/state/app_state.hpp"

#include "app/host/online_hooks.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tasks.hpp"
#include "app/host/session_tables.hpp"
#include "app/state/pending_approvals.hpp"
#include "app/state/pending_prompts.hpp"
#include "kestrune-core/portmap/controller.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"

namespace kestrune::app::state {

// A cell added to AppState must be created here as well, or its pointer stays null and the first
// use dereferences it.
std::shared_ptr<AppState> AppState::create(const core::fs::EnvLookup& env) {
  auto s = std::make_shared<AppState>();
  // The only cell that depends on env, which supplies DISPLAY.
  s->stream_settings = std::make_shared<Locked<StreamSettings>>(default_stream_settings(env));
  s->session_password = std::make_shared<Locked<std::string>>();
  s->sessions = std::make_shared<Locked<ViewerSessions>>();
  s->play_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Equals the id the first play session will get, so a 0 here does not tell whether a session
  // exists.
  s->active_play_session = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->controller_order = std::make_shared<Locked<std::vector<std::string>>>();
  s->controller_emulation = std::make_shared<Locked<std::map<std::string, std::string>>>();
  s->pane_count = std::make_shared<PaneCount>();
  s->session_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->pending_approvals = std::make_shared<PendingApprovals>();
  s->approval_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->pending_prompts = std::make_shared<PendingPrompts>();
  s->prompt_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Two levels of pointer: the outer one is set from here on, while the inner one starts null.
  // Test the inner one to learn whether a node runs.
  s->node = std::make_shared<Locked<std::shared_ptr<core::connection::Node>>>();
  s->settings = std::make_shared<Locked<core::config::Config>>(core::config::Config::default_config());
  s->port_map_slot = std::make_shared<Locked<std::optional<core::portmap::PortMapHandle>>>();
  s->local_caps = std::make_shared<Locked<std::shared_ptr<const caps::LocalCaps>>>();
  s->node_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  s->no_tray = std::make_shared<std::atomic<bool>>(false);
  s->tray_missing = std::make_shared<std::atomic<bool>>(false);
  s->session_registry = std::make_shared<host::SessionRegistry>();
  s->kick_table = std::make_shared<host::KickTable>();
  s->sender_table = std::make_shared<host::SenderTable>();
  s->peer_profiles = std::make_shared<host::PeerProfileTable>();
  s->peer_ids = std::make_shared<host::PeerClientIds>();
  s->chat_log = std::make_shared<host::ChatLog>();
  s->online_lock = std::make_shared<core::runtime::AsyncMutex>();
  s->accept_task = std::make_shared<Locked<std::optional<host::TaskHandle>>>();
  s->host_tasks = std::make_shared<Locked<std::vector<host::TaskHandle>>>();
  s->remembered_node_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  s->discovery = std::make_shared<Locked<std::shared_ptr<host::LanBeacon>>>();
  s->host_hooks = std::make_shared<Locked<host::HostHooks>>();
  return s;
}

}  // namespace kestrune::app::state
