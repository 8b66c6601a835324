/*
 * Holds the data the application sends to its page as plain structs, each followed by a
 * KR_JSON_RECORD line that binds its members to JSON keys. The struct decides types and defaults;
 * the binding decides key spelling and order, so the two have to be changed together. Optional
 * members come in two forms: a plain field writes null when unset, while one flagged kDefault and
 * kOmitDefault leaves its key out. The events come first, then the replies, and AccountStatus
 * serves as both.
 */
#pragma once
// UI event payloads and small reply records, each written with its keys in
// a fixed order (some records are camelCase, some snake_case: the page reads
// them as they are).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/service/wire/files_msgs.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"

namespace kestrune::app::commands {

namespace json = core::json;
namespace wire = core::service::wire;

// ---------------------------------------------------------------- events

struct TerminalDataEvent {
  // The pair of `id` and `term` has the same widths as the arguments of terminal_input,
  // terminal_resize and terminal_close, so the page can hand both numbers back unchanged.
  std::uint64_t id = 0;
  std::uint32_t term = 0;
  std::string data;
};
// The order of the fields here is the order of the keys in the text, for example
// {"id":7,"term":2,"data":"ls"}. A member that is not listed here does not reach the page.
KR_JSON_RECORD(TerminalDataEvent, "struct TerminalDataEvent", json::field("id", &TerminalDataEvent::id),
               json::field("term", &TerminalDataEvent::term), json::field("data", &TerminalDataEvent::data))

struct TerminalOpenedEvent {
  // Carries the `term` number that later input, resize and close calls need; terminal_open itself
  // takes only an `id` and a size.
  std::uint64_t id = 0;
  std::uint32_t term = 0;
};
KR_JSON_RECORD(TerminalOpenedEvent, "struct TerminalOpenedEvent", json::field("id", &TerminalOpenedEvent::id),
               json::field("term", &TerminalOpenedEvent::term))

struct SessionEvent {
  // Free text with no enum behind it, so a misspelt kind compiles and is sent as written.
  std::string kind;
  std::string peer;
  std::uint64_t sid = 0;
  std::string detail;
};
KR_JSON_RECORD(SessionEvent, "struct SessionEvent", json::field("kind", &SessionEvent::kind),
               json::field("peer", &SessionEvent::peer), json::field("sid", &SessionEvent::sid),
               json::field("detail", &SessionEvent::detail))

// "clipboard" and "host-chat" from the host side, "chat-msg" and "data-clip" from the viewer side.
struct PeerTextEvent {
  std::string peer;
  std::string text;
};
KR_JSON_RECORD(PeerTextEvent, "struct PeerTextEvent", json::field("peer", &PeerTextEvent::peer),
               json::field("text", &PeerTextEvent::text))

struct PeerAvatarEvent {
  std::string peer;
  std::string data_url;
};
// The member is `data_url` but the key is `dataUrl`. Renaming the member changes nothing for the
// page, while changing the key does.
KR_JSON_RECORD(PeerAvatarEvent, "struct PeerAvatarEvent", json::field("peer", &PeerAvatarEvent::peer),
               json::field("dataUrl", &PeerAvatarEvent::data_url))

struct FileRecvEvent {
  std::string peer;
  std::string name;
  std::uint64_t bytes = 0;
  // Starts as false, so a record filled only in part does not report a success.
  bool ok = false;
  // Ties this event to the FileBeginEvent and FileProgressEvent with the same number. Peer and
  // file name alone would not do, as the same file can be sent twice.
  std::uint32_t xfer_id = 0;
};
KR_JSON_RECORD(FileRecvEvent, "struct FileRecvEvent", json::field("peer", &FileRecvEvent::peer),
               json::field("name", &FileRecvEvent::name), json::field("bytes", &FileRecvEvent::bytes),
               json::field("ok", &FileRecvEvent::ok), json::field("xferId", &FileRecvEvent::xfer_id))

struct FileProgressEvent {
  std::string peer;
  std::string name;
  // Both counts are 64 bits wide, so files over 4 GiB can be counted. Nothing here keeps `total`
  // from being zero, so a share such as `received / total` needs a check first.
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::uint32_t xfer_id = 0;
};
KR_JSON_RECORD(FileProgressEvent, "struct FileProgressEvent", json::field("peer", &FileProgressEvent::peer),
               json::field("name", &FileProgressEvent::name), json::field("received", &FileProgressEvent::received),
               json::field("total", &FileProgressEvent::total), json::field("xferId", &FileProgressEvent::xfer_id))

struct FileBeginEvent {
  std::string peer;
  std::string name;
  std::uint32_t xfer_id = 0;
};
KR_JSON_RECORD(FileBeginEvent, "struct FileBeginEvent", json::field("peer", &FileBeginEvent::peer),
               json::field("name", &FileBeginEvent::name), json::field("xferId", &FileBeginEvent::xfer_id))

struct FsEntriesEvent {
  std::uint64_t id = 0;
  std::string path;
  // The entries are the wire records as they stand, so a changed binding of wire::FsEntry also
  // changes what the page gets.
  std::vector<wire::FsEntry> entries;
};
KR_JSON_RECORD(FsEntriesEvent, "struct FsEntriesEvent", json::field("id", &FsEntriesEvent::id),
               json::field("path", &FsEntriesEvent::path), json::field("entries", &FsEntriesEvent::entries))

struct AuthPromptEvent {
  // Comes back as the `req` argument of submit_password, whose password is optional, so a prompt
  // can also be answered without one.
  std::uint64_t req = 0;
  std::string peer;
};
KR_JSON_RECORD(AuthPromptEvent, "struct AuthPromptEvent", json::field("req", &AuthPromptEvent::req),
               json::field("peer", &AuthPromptEvent::peer))

struct ConnPhaseEvent {
  std::string target;
  std::string transport;  // "direct" or "relay"
};
KR_JSON_RECORD(ConnPhaseEvent, "struct ConnPhaseEvent", json::field("target", &ConnPhaseEvent::target),
               json::field("transport", &ConnPhaseEvent::transport))

// A non-finite round-trip time is written as null.
struct PlayRttEvent {
  std::uint64_t id = 0;
  double rtt = 0;
};
KR_JSON_RECORD(PlayRttEvent, "struct PlayRttEvent", json::field("id", &PlayRttEvent::id),
               json::field("rtt", &PlayRttEvent::rtt))

struct HostStatsEvent {
  std::uint64_t id = 0;
  std::string label;
};
KR_JSON_RECORD(HostStatsEvent, "struct HostStatsEvent", json::field("id", &HostStatsEvent::id),
               json::field("label", &HostStatsEvent::label))

// `id` is text here, unlike the numeric ids of the other records.
struct ReverseRequestEvent {
  std::string id;
  std::string peer;
};
KR_JSON_RECORD(ReverseRequestEvent, "struct ReverseRequestEvent", json::field("id", &ReverseRequestEvent::id),
               json::field("peer", &ReverseRequestEvent::peer))

struct FsAccessEvent {
  std::uint64_t sid = 0;
  std::string peer;
  std::string kind;
  std::string path;
};
KR_JSON_RECORD(FsAccessEvent, "struct FsAccessEvent", json::field("sid", &FsAccessEvent::sid),
               json::field("peer", &FsAccessEvent::peer), json::field("kind", &FsAccessEvent::kind),
               json::field("path", &FsAccessEvent::path))

struct DragOutStartedEvent {
  // `id` and `seq` together mark one drag. DragOutEndedEvent repeats both and drag_out_end takes
  // both, so the end of an earlier drag can be told from that of the current one.
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
};
KR_JSON_RECORD(DragOutStartedEvent, "struct DragOutStartedEvent", json::field("id", &DragOutStartedEvent::id),
               json::field("seq", &DragOutStartedEvent::seq))

// Without a drop position (or with a non-finite one) `x` and `y` are null, never left out.
struct DragOutEndedEvent {
  std::uint64_t id = 0;
  std::uint32_t seq = 0;
  bool dropped = false;
  // Kept apart from `dropped`, as a drop can be reported without a usable position. Zero is a real
  // coordinate and could not stand for none.
  std::optional<double> x;
  std::optional<double> y;
};
KR_JSON_RECORD(DragOutEndedEvent, "struct DragOutEndedEvent", json::field("id", &DragOutEndedEvent::id),
               json::field("seq", &DragOutEndedEvent::seq), json::field("dropped", &DragOutEndedEvent::dropped),
               json::field("x", &DragOutEndedEvent::x), json::field("y", &DragOutEndedEvent::y))

struct ClipProgressEvent {
  std::uint64_t id = 0;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
KR_JSON_RECORD(ClipProgressEvent, "struct ClipProgressEvent", json::field("id", &ClipProgressEvent::id),
               json::field("phase", &ClipProgressEvent::phase), json::field("done", &ClipProgressEvent::done),
               json::field("total", &ClipProgressEvent::total))

// Event "account" and the reply of the account commands that return the status.
struct AccountStatus {
  // All the switches start as false, so a default record reads as signed out with nothing allowed.
  bool signed_in = false;
  bool guest = false;
  std::string server;
  // A raw JSON value, so its keys need no struct here. As a plain field it is written as null when
  // there is none, and the key stays.
  std::optional<json::Value> user;
  std::optional<json::Value> device;
  bool allow_agent = false;
  bool allow_shell = false;
  bool unlock_supported = false;
  bool unlock_password = false;
  std::string link;
  std::optional<json::Value> guest_agent;
  std::string vault;
};
// These keys are snake_case, unlike `dataUrl` or `xferId` above. Event and reply share this one
// binding, so a key changed for one is changed for both.
KR_JSON_RECORD(AccountStatus, "struct AccountStatus", json::field("signed_in", &AccountStatus::signed_in),
               json::field("guest", &AccountStatus::guest), json::field("server", &AccountStatus::server),
               json::field("user", &AccountStatus::user), json::field("device", &AccountStatus::device),
               json::field("allow_agent", &AccountStatus::allow_agent),
               json::field("allow_shell", &AccountStatus::allow_shell),
               json::field("unlock_supported", &AccountStatus::unlock_supported),
               json::field("unlock_password", &AccountStatus::unlock_password),
               json::field("link", &AccountStatus::link), json::field("guest_agent", &AccountStatus::guest_agent),
               json::field("vault", &AccountStatus::vault))

// ---------------------------------------------------------------- replies

struct AutoConnectTarget {
  std::string id;
  std::string pw;
  std::string mode;
  bool nofullscreen = false;
};
KR_JSON_RECORD(AutoConnectTarget, "struct AutoConnectTarget", json::field("id", &AutoConnectTarget::id),
               json::field("pw", &AutoConnectTarget::pw), json::field("mode", &AutoConnectTarget::mode),
               json::field("nofullscreen", &AutoConnectTarget::nofullscreen))

struct DragCaps {
  // A default record announces the feature, so code for a case without it has to clear the flag.
  bool drag_out = true;
};
KR_JSON_RECORD(DragCaps, "struct DragCaps", json::field("dragOut", &DragCaps::drag_out))

// The mapping the node holds; no mapping is the literal null (see write_port_mapping_status).
struct PortMapping {
  std::string method;    // "nat-pmp", "pcp" or "upnp"
  std::string external;  // dotted IPv4, a colon and the port
};
KR_JSON_RECORD(PortMapping, "struct PortMappingStatus", json::field("method", &PortMapping::method),
               json::field("external", &PortMapping::external))
using PortMappingStatus = std::optional<PortMapping>;

// The failure value of the account commands: `status` and `detail` always,
// the other keys only when set.
struct AccountError {
  // The order of the members matters: from_message fills them by position, so a member moved or
  // put in between would change what its values mean.
  std::optional<std::uint16_t> status;
  std::string detail;
  std::optional<json::Value> conflict;
  std::optional<std::string> error;
  std::optional<std::string> mfa_token;
  // A local refusal: that detail and nothing else.
  static AccountError from_message(std::string text) { return AccountError{std::nullopt, std::move(text), {}, {}, {}}; }
  // Compares all five members, so two errors with the same detail but different statuses are not
  // equal.
  friend bool operator==(const AccountError&, const AccountError&) = default;
};
// As an example, from_message("no device") is written as {"status":null,"detail":"no device"}. The
// first two fields have no flags, so an empty status stays as null, while the three flagged keys
// vanish.
KR_JSON_RECORD(AccountError, "struct AccountError", json::field("status", &AccountError::status),
               json::field("detail", &AccountError::detail),
               json::field("conflict", &AccountError::conflict, json::kDefault | json::kOmitDefault),
               json::field("error", &AccountError::error, json::kDefault | json::kOmitDefault),
               json::field("mfa_token", &AccountError::mfa_token, json::kDefault | json::kOmitDefault))

// The answer of start_remote_play: all thirteen keys always, arrays possibly empty.
struct PlayStartInfo {
  std::uint64_t id = 0;
  std::string transport;
  // Both ports start as 0, which no client can connect to, so an unset port can be told from a
  // real one.
  std::uint16_t ws_port = 0;
  std::uint16_t audio_ws_port = 0;
  bool local = false;
  bool native = false;
  bool embedded = false;
  bool mac_layer = false;
  std::vector<std::string> host_codecs;
  std::vector<std::string> host_encoders;
  std::vector<wire::DisplayInfo> host_displays;
  std::vector<std::string> host_features;
  std::vector<std::string> client_codecs;
};
// No field has the omit flag, which is what keeps every key present: an empty list is still
// written, as [].
KR_JSON_RECORD(PlayStartInfo, "struct PlayStartInfo", json::field("id", &PlayStartInfo::id),
               json::field("transport", &PlayStartInfo::transport), json::field("ws_port", &PlayStartInfo::ws_port),
               json::field("audio_ws_port", &PlayStartInfo::audio_ws_port),
               json::field("local", &PlayStartInfo::local), json::field("native", &PlayStartInfo::native),
               json::field("embedded", &PlayStartInfo::embedded), json::field("mac_layer", &PlayStartInfo::mac_layer),
               json::field("host_codecs", &PlayStartInfo::host_codecs),
               json::field("host_encoders", &PlayStartInfo::host_encoders),
               json::field("host_displays", &PlayStartInfo::host_displays),
               json::field("host_features", &PlayStartInfo::host_features),
               json::field("client_codecs", &PlayStartInfo::client_codecs))

// UI event names: letters, digits, '-', '/', ':' and '_' only (the shell refuses others).
bool valid_event_name(std::string_view name);

}  // namespace kestrune::app::commands
