#pragma once
// The application's one way into the audit subsystem: named functions that
// the audit code sets at start-up. Until it does, nothing is written, no
// peer is known and no outgoing session is found, so callers need no checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::audit_watch {

enum class Direction { In, Out, None };

// One record as the callers give it; the audit code adds id, time and user.
struct AuditInput {
  std::string kind;  // "recording_on", "recording_off", "session_end", ...
  std::string peer_name;
  std::string peer_id;
  Direction direction = Direction::None;
  std::optional<std::uint64_t> duration_ms;
  core::json::Value detail = core::json::Value::object();
};

struct PeerIdentity {
  std::string name;
  std::string id;
  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// The fields of an outgoing session's entry that its end reads.
struct OutgoingEntry {
  std::string peer_id;
  std::string peer_name;  // empty until the peer's name is known
  platform::MonoTime started{};
  bool game_mode = false;
};

struct AuditPort {
  std::function<void(const shell::AppHandle&, AuditInput)> record;
  // Outgoing (play) sessions by id.
  std::function<std::optional<PeerIdentity>(std::uint64_t)> session_peer;
  // Incoming (host) sessions by id; only reads.
  std::function<std::optional<PeerIdentity>(std::uint64_t)> incoming_session_peer;
  // Takes the outgoing session's entry out of the audit watch's table.
  std::function<std::optional<OutgoingEntry>(std::uint64_t)> take_outgoing;
};

// Replaces the whole port (the audit code at start-up; tests).
void set_port(AuditPort port);
void clear_port();

// Each calls its function when set; the port's lock is not held during the call.
void record(const shell::AppHandle& app, AuditInput input);
std::optional<PeerIdentity> session_peer(std::uint64_t id);
std::optional<PeerIdentity> incoming_session_peer(std::uint64_t sid);
std::optional<OutgoingEntry> take_outgoing(std::uint64_t id);

const char* direction_text(Direction d);

}  // namespace kestrune::app::audit_watch
