/*
 * Routes audit calls to a replaceable set of functions, so that callers need not know who
 * implements them. Every call takes a shared copy of the current port under the mutex, releases
 * the mutex and then invokes the one function it needs, if that is set. An unset function makes
 * the call do nothing or answer none, so calls are valid before set_port and after clear_port.
 */
#include "app/audit_watch/port.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kestrune::app::audit_watch {

namespace {

std::mutex& port_mutex() {
  static std::mutex mu;
  return mu;
}
// Hands out the cell itself, so callers hold port_mutex while they use the reference. The cell
// starts with an empty port and is never null.
std::shared_ptr<AuditPort>& port_cell() {
  static std::shared_ptr<AuditPort> port = std::make_shared<AuditPort>();
  return port;
}

// The port as it stands, shared: a call never runs under the port's lock (a
// port function may itself reach the port), and a function keeps its own state.
std::shared_ptr<AuditPort> current_port() {
  std::scoped_lock hold(port_mutex());
  return port_cell();
}

}  // namespace

void set_port(AuditPort port) {
  auto fresh = std::make_shared<AuditPort>(std::move(port));
  // Declared outside the locked block so that the old port, if this is its last owner, is
  // destroyed after the unlock; whatever its functions captured may then reach the port without a
  // deadlock.
  std::shared_ptr<AuditPort> old;
  {
    std::scoped_lock hold(port_mutex());
    old = std::exchange(port_cell(), std::move(fresh));
  }
}

void clear_port() { set_port({}); }

void record(const shell::AppHandle& app, AuditInput input) {
  auto port = current_port();
  if (port->record) port->record(app, std::move(input));
}

std::optional<PeerIdentity> session_peer(std::uint64_t id) {
  auto port = current_port();
  if (port->session_peer) return port->session_peer(id);
  return std::nullopt;
}

std::optional<PeerIdentity> incoming_session_peer(std::uint64_t sid) {
  auto port = current_port();
  if (port->incoming_session_peer) return port->incoming_session_peer(sid);
  return std::nullopt;
}

std::optional<OutgoingEntry> take_outgoing(std::uint64_t id) {
  auto port = current_port();
  if (port->take_outgoing) return port->take_outgoing(id);
  return std::nullopt;
}

namespace {

void hand_payload(AuditPort::PayloadHandler AuditPort::*slot, const shell::AppHandle& app, std::string_view payload) {
  // This local copy keeps the handler alive while it runs, even if set_port replaces the port
  // meanwhile.
  auto port = current_port();
  if (const auto& handler = (*port).*slot) handler(app, payload);
}

}  // namespace

void on_session(const shell::AppHandle& app, std::string_view payload) {
  hand_payload(&AuditPort::on_session, app, payload);
}
void on_fs_access(const shell::AppHandle& app, std::string_view payload) {
  hand_payload(&AuditPort::on_fs_access, app, payload);
}
void on_file_received(const shell::AppHandle& app, std::string_view payload) {
  hand_payload(&AuditPort::on_file_received, app, payload);
}
void on_peer_name(const shell::AppHandle& app, std::string_view payload) {
  hand_payload(&AuditPort::on_peer_name, app, payload);
}
void on_play_privacy(const shell::AppHandle& app, std::string_view payload) {
  hand_payload(&AuditPort::on_play_privacy, app, payload);
}
void on_terminal(const shell::AppHandle& app, std::string_view payload) {
  hand_payload(&AuditPort::on_terminal, app, payload);
}

void record_privacy(const shell::AppHandle& app, std::uint64_t sid, bool on) {
  auto port = current_port();
  if (port->record_privacy) port->record_privacy(app, sid, on);
}

const char* direction_text(Direction d) {
  switch (d) {
    case Direction::In:
      return "in";
    case Direction::Out:
      return "out";
    case Direction::None:
      // None and any value outside the enumerators share the final return.
      break;
  }
  return "none";
}

}  // namespace kestrune::app::audit_watch
