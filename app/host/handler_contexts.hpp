#pragma once
// The state records four of a session's message handlers capture, with
// their initial values. Each takes a sender of its own of the session's
// outbound data queue, so the queue stays open while any handler lives.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/host/session_registry.hpp"
#include "app/host/session_tables.hpp"
#include "app/shell/app_handle.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host {

// A hasher for ids that a peer chooses, seeded at random per table.
struct SeededIdHash {
  std::uint64_t seed = 0;
  static SeededIdHash random();
  std::size_t operator()(std::uint32_t id) const;
};

// One inbound file transfer (the file receiving code fills it in).
struct InboundTransfer;
struct TransferProgress {
  std::uint64_t total = 0;
  std::optional<platform::MonoTime> last_event;
};
struct InboundTransfers {
  std::unordered_map<std::uint32_t, std::shared_ptr<InboundTransfer>, SeededIdHash> transfers;
  std::unordered_map<std::uint32_t, TransferProgress, SeededIdHash> progress;
};

struct FileReceiveContext {
  shell::AppHandle app;
  std::string peer;
  InboundTransfers transfers;
  OutboundSender outbound;
  std::uint64_t sid = 0;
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
