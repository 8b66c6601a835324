#pragma once
// The application's one way into the audit subsystem: named functions that
// the audit code sets at start-up. Until it does, nothing is written, no
// peer is known and no outgoing session is found, so callers need no checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

  // The audit watch's handlers of the UI events it listens to natively; each
  // gets the event's payload as JSON text and reads it itself.
  using PayloadHandler = std::function<void(const shell::AppHandle&, std::string_view payload)>;
  PayloadHandler on_session;        // "session"
  PayloadHandler on_fs_access;      // "fs-access"
  PayloadHandler on_file_received;  // "file-recv"
  PayloadHandler on_peer_name;      // "peer-name"
  PayloadHandler on_play_privacy;   // "play-privacy"
  PayloadHandler on_terminal;       // "terminal-access"
  // The host applied a peer's privacy request for session `sid`.
  std::function<void(const shell::AppHandle&, std::uint64_t sid, bool on)> record_privacy;
};

// Replaces the whole port (the audit code at start-up; tests).
void set_port(AuditPort port);
void clear_port();

// Each calls its function when set; the port's lock is not held during the call.
void record(const shell::AppHandle& app, AuditInput input);
std::optional<PeerIdentity> session_peer(std::uint64_t id);
std::optional<PeerIdentity> incoming_session_peer(std::uint64_t sid);
std::optional<OutgoingEntry> take_outgoing(std::uint64_t id);

void on_session(const shell::AppHandle& app, std::string_view payload);
void on_fs_access(const shell::AppHandle& app, std::string_view payload);
void on_file_received(const shell::AppHandle& app, std::string_view payload);
void on_peer_name(const shell::AppHandle& app, std::string_view payload);
void on_play_privacy(const shell::AppHandle& app, std::string_view payload);
void on_terminal(const shell::AppHandle& app, std::string_view payload);
void record_privacy(const shell::AppHandle& app, std::uint64_t sid, bool on);

const char* direction_text(Direction d);

}  // namespace kestrune::app::audit_watch
