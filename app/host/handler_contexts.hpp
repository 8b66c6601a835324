#pragma once
// The state records four of a session's message handlers capture, with
// their initial values. Each takes a sender of its own of the session's
// outbound data queue, so the queue stays open while any handler lives.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "app/files/inbound_transfers.hpp"
#include "app/host/inbound_files.hpp"
#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host {

// The host and the viewer share one inbound transfer table type.
using files::InboundTransfers;
using files::SeededIdHash;

struct FileReceiveContext {
  shell::AppHandle app;
  std::string peer;
  InboundTransfers transfers;
  OutboundSender outbound;
  std::uint64_t sid = 0;
  // Admission: the session's entry in the registry.
  std::shared_ptr<SessionRegistry> registry;
  std::uint64_t registry_sid = 0;
  // Where finishing jobs run and where they keep files.
  core::runtime::Runtime* runtime = nullptr;  // the process's when null
  ReceivedDir received_dir;  // the home folder's of the app's environment
  // Acknowledgements held back by their 25 ms pacing go out when it has
  // passed, even if no further chunk comes: a sender that waits for them
  // would otherwise stall until its retransmission timer. Only with `self`
  // set (the context is shared) and a runtime to wait on.
  std::weak_ptr<FileReceiveContext> self;
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();  // guards transfers and held_acks between the handler and that wait
  std::set<std::uint32_t> held_acks;
  bool ack_wait_armed = false;
  // Transfers idle for a minute are let go (spool deleted, failure reported)
  // on a timer of this clock, also with `self` and a runtime only, so a
  // silent session does not keep its spools; the system clock when null. The
  // table must read the same clock.
  core::runtime::Clock* clock = nullptr;
  bool idle_wait_armed = false;
};
FileReceiveContext file_receive_context(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                                        std::uint64_t sid);

// Whether the viewer records, and when it last said it started.
struct RecordingState {
  platform::MonoTime last_start_notice{};
  bool recording = false;
};
struct RecordingCell {
  std::mutex mu;  // guards state; held for a read or a write only
  RecordingState state;
};
struct RecordingShare {
  shell::AppHandle app;
  std::string peer;
  std::shared_ptr<RecordingCell> cell;
  std::uint64_t sid = 0;
};
struct RecordingContext {
  RecordingShare handler;
  RecordingShare watcher;
  bool watcher_started = false;
};
RecordingContext recording_context(shell::AppHandle app, std::string peer, std::uint64_t sid, platform::MonoTime now);

struct RestartContext {
  shell::AppHandle app;
  std::string peer;
  std::optional<platform::MonoTime> last_request;
  OutboundSender outbound;
  std::shared_ptr<SessionRegistry> registry;
  std::uint64_t sid = 0;
  std::shared_ptr<std::atomic<bool>> restarting;
  std::uint64_t registry_sid = 0;
};
RestartContext restart_context(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                               std::shared_ptr<SessionRegistry> registry, std::uint64_t sid);

// The sensitive-path list (its own code builds it).
struct SensitiveList;
struct FileGuardShare {
  shell::AppHandle app;
  std::string peer;
  std::uint64_t sid = 0;
};
struct FileGuard {
  OutboundSender outbound;
  std::shared_ptr<const SensitiveList> sensitive;
  std::shared_ptr<const FileGuardShare> session;
};
FileGuard file_guard(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                     std::shared_ptr<const SensitiveList> sensitive, std::uint64_t sid);

}  // namespace kestrune::app::host
