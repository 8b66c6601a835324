/*
 * Connects the shell's named events to the audit handlers by position in two parallel arrays, and
 * builds the record of a sent file, which goes out through the audit port.
 */
#include "app/audit_watch/listeners.hpp"

#include <utility>

#include "app/audit_watch/port.hpp"
#include "app/recording/client.hpp"

namespace kestrune::app::audit_watch {

namespace {

using Handler = void (*)(const shell::AppHandle&, std::string_view);

void listen_one(const shell::AppHandle& app, std::string_view event, Handler handler) {
  // Each listener keeps its own copy of the handle.
  app.shell->listen(std::string(event), [app, handler](const std::string& payload) { handler(app, payload); });
}

}  // namespace

void listen_audit_events(const shell::AppHandle& app) {
  if (!app.shell) return;
  // The order must match kAuditEvents: index 5 pairs "terminal-access" with on_terminal. The
  // shared type would let two swapped handlers compile unnoticed.
  const std::array<Handler, kAuditEvents.size()> handlers = {
      on_session, on_fs_access, on_file_received, on_peer_name, on_play_privacy, on_terminal, recording::on_play_ended,
  };
  for (std::size_t i = 0; i < kAuditEvents.size(); ++i) listen_one(app, kAuditEvents[i], handlers[i]);
}

void audit_file_sent(const shell::AppHandle& app, std::uint64_t sid, const std::string& name,
                     std::optional<std::uint64_t> size) {
  // An unknown session still gets its record, with a default identity in place of the peer's.
  const PeerIdentity peer = session_peer(sid).value_or(PeerIdentity{});
  AuditInput input;
  input.kind = std::string(kFileSentKind);
  input.peer_name = peer.name;
  input.peer_id = peer.id;
  input.direction = Direction::Out;
  input.detail.set("name", name);
  if (size) input.detail.set("size", *size);
  record(app, std::move(input));
}

}  // namespace kestrune::app::audit_watch
