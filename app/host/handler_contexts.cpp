/*
 * Builds the starting state that a session's handlers capture, one function per record. The sender
 * comes in by reference and is copied into the record, while state that several holders must see
 * alike sits behind a shared_ptr.
 */
#include "app/host/handler_contexts.hpp"

#include "app/connections/connections.hpp"

#include <utility>

namespace kestrune::app::host {

FileReceiveContext file_receive_context(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                                        std::uint64_t sid) {
  FileReceiveContext ctx;
  ctx.app = app;
  ctx.peer = std::move(peer);
  ctx.outbound = outbound;
  ctx.sid = sid;
  // The folder is looked up at each call, not here. The closure keeps its own copy of env, so it
  // does not depend on the app passed in.
  ctx.received_dir = [env = app.env]() -> std::optional<std::filesystem::path> { return connections::received_files_dir(env); };
  return ctx;
}

RecordingContext recording_context(shell::AppHandle app, std::string peer, std::uint64_t sid, platform::MonoTime now) {
  auto cell = std::make_shared<RecordingCell>();
  cell->state = RecordingState{now, false};
  RecordingShare share{std::move(app), std::move(peer), std::move(cell), sid};
  // The copy shares the cell pointer, so handler and watcher work on one state under one mutex.
  RecordingShare copy = share;
  return RecordingContext{std::move(share), std::move(copy), false};
}

// The one session number fills both sid and registry_sid, and no earlier request is recorded yet.
RestartContext restart_context(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                               std::shared_ptr<SessionRegistry> registry, std::uint64_t sid) {
  return RestartContext{std::move(app), std::move(peer), std::nullopt, outbound, std::move(registry), sid,
                        std::make_shared<std::atomic<bool>>(false), sid};
}

FileGuard file_guard(shell::AppHandle app, std::string peer, const OutboundSender& outbound,
                     std::shared_ptr<const SensitiveList> sensitive, std::uint64_t sid) {
  return FileGuard{outbound, std::move(sensitive),
                   std::make_shared<const FileGuardShare>(FileGuardShare{std::move(app), std::move(peer), sid})};
}

}  // namespace kestrune::app::host
