#pragma once
// The application's managed state: independent shared cells that every
// command, event handler and task reaches. A task may keep one cell without
// the whole record; each mutable cell has its own lock, counters and flags
// are atomic and read without one.
//
// Cells are added here by the features that use them, under their own names.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/state/locked.hpp"
#include "app/state/pane_count.hpp"
#include "app/state/stream_settings.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::core::connection {
class Node;
}
namespace kestrune::core::portmap {
class PortMapHandle;
}
namespace kestrune::core::runtime {
class AsyncMutex;
}
namespace kestrune::app::play {
struct PlaySession;
}
namespace kestrune::app::caps {
struct LocalCaps;
}

namespace kestrune::app::host {
class SessionRegistry;
struct KickTable;
struct SenderTable;
struct PeerProfileTable;
struct PeerClientIds;
class ChatLog;
class TaskHandle;
class LanBeacon;
struct HostHooks;
}  // namespace kestrune::app::host

namespace kestrune::app::state {

struct PendingApprovals;
struct PendingPrompts;

using ViewerSessions = std::unordered_map<std::uint64_t, std::shared_ptr<play::PlaySession>>;

struct AppState {
  // What this device streams with as a host.
  std::shared_ptr<Locked<StreamSettings>> stream_settings;
  // The host's one-time password; empty until first used.
  std::shared_ptr<Locked<std::string>> session_password;
  // Outgoing (viewer) sessions by session id.
  std::shared_ptr<Locked<ViewerSessions>> sessions;
  // The id the next play session gets; 0 is a real id.
  std::shared_ptr<std::atomic<std::uint64_t>> play_counter;
  // The play session the user is working in; 0 at start (also a real id).
  std::shared_ptr<std::atomic<std::uint64_t>> active_play_session;
  // The local pads in the slot order the user chose, by uuid; replaced whole.
  std::shared_ptr<Locked<std::vector<std::string>>> controller_order;
  // Pad uuid -> the virtual pad asked of the host ("xbox", "ds4"); replaced whole.
  std::shared_ptr<Locked<std::map<std::string, std::string>>> controller_emulation;
  // How many session panes are on screen.
  std::shared_ptr<PaneCount> pane_count;
  // Numbers for terminal-only sessions.
  std::shared_ptr<std::atomic<std::uint64_t>> session_counter;
  std::shared_ptr<PendingApprovals> pending_approvals;
  // The number the next approval request gets.
  std::shared_ptr<std::atomic<std::uint64_t>> approval_counter;
  // The viewer's open password prompts, and the number the next one gets.
  std::shared_ptr<PendingPrompts> pending_prompts;
  std::shared_ptr<std::atomic<std::uint64_t>> prompt_counter;
  // The running node while the device is online; null otherwise.
  std::shared_ptr<Locked<std::shared_ptr<core::connection::Node>>> node;
  // The settings (config.json); defaults until the setup loads the file.
  std::shared_ptr<Locked<core::config::Config>> settings;
  // The mapping task of the online node, while port mapping runs.
  std::shared_ptr<Locked<std::optional<core::portmap::PortMapHandle>>> port_map_slot;
  // The local capability report, set once by its probe; null until then.
  std::shared_ptr<Locked<std::shared_ptr<const caps::LocalCaps>>> local_caps;
  // The port the node bound; 0 while offline or unknown.
  std::shared_ptr<std::atomic<std::uint16_t>> node_port;
  // The tray is switched off: closing the main window ends the program.
  std::shared_ptr<std::atomic<bool>> no_tray;
  // No tray could be made (no tray host): closing the main window acts as with no_tray.
  std::shared_ptr<std::atomic<bool>> tray_missing;
  // The incoming (host) sessions and the host's other per-session tables.
  std::shared_ptr<host::SessionRegistry> session_registry;
  std::shared_ptr<host::KickTable> kick_table;
  std::shared_ptr<host::SenderTable> sender_table;
  std::shared_ptr<host::PeerProfileTable> peer_profiles;
  std::shared_ptr<host::PeerClientIds> peer_ids;
  std::shared_ptr<host::ChatLog> chat_log;
  // Going online, taking offline and going offline one at a time, in the
  // order they were asked for.
  std::shared_ptr<core::runtime::AsyncMutex> online_lock;
  // The accept loop's task while a node is bound.
  std::shared_ptr<Locked<std::optional<host::TaskHandle>>> accept_task;
  // The host connection tasks the accept loop started; stopping the node
  // aborts and awaits them.
  std::shared_ptr<Locked<std::vector<host::TaskHandle>>> host_tasks;
  // The last port a node was bound to in this run; memory only, 0 at start.
  std::shared_ptr<std::atomic<std::uint16_t>> remembered_node_port;
  // The LAN discovery while one runs; it outlives the node and is replaced
  // (and so ended) by the next going online.
  std::shared_ptr<Locked<std::shared_ptr<host::LanBeacon>>> discovery;
  // What going online calls into (app/host/online_hooks.hpp).
  std::shared_ptr<Locked<host::HostHooks>> host_hooks;

  // The start values: settings and stream settings at their defaults, every table empty.
  static std::shared_ptr<AppState> create(const core::fs::EnvLookup& env = core::fs::process_env);
};

}  // namespace kestrune::app::state
