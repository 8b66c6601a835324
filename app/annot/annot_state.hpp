#pragma once
// The host's annotations of every session, behind one lock: each session's
// stroke store, the name shown beside its ink, what it streams, and whether
// the overlay task runs and has news to paint. The session tasks feed it,
// the overlay task reads it about 30 times a second.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/service/wire/presence_annotations.hpp"
#include "kestrune-core/service/wire/presence_msgs.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host {
struct PeerProfileTable;
}

namespace kestrune::app::annot {

namespace wire = core::service::wire;
namespace json = core::json;

// Overlays are repainted at least this often while any ink exists.
inline constexpr std::chrono::milliseconds kAnnotRefresh{750};

// One session's ink on one overlay.
struct OverlaySession {
  std::uint64_t sid = 0;
  std::string label;
  std::optional<std::vector<std::uint16_t>> tip;  // [x, y]; null without any point
  std::vector<wire::OverlayStroke> strokes;
  friend bool operator==(const OverlaySession&, const OverlaySession&) = default;
};
KR_JSON_RECORD(OverlaySession, "struct OverlaySession", json::field("sid", &OverlaySession::sid),
               json::field("label", &OverlaySession::label), json::field("tip", &OverlaySession::tip),
               json::field("strokes", &OverlaySession::strokes))

struct InkPayload {
  std::vector<OverlaySession> inks;
};
KR_JSON_RECORD(InkPayload, "struct InkPayload", json::field("inks", &InkPayload::inks))

// The `annot-ink` text of one overlay and the `annot-sessions` text.
std::string ink_payload_text(const std::vector<OverlaySession>& inks);
// The same into a writer kept from refresh to refresh (cleared first), so
// that its buffer is allocated once: answers the text it holds.
std::string_view write_ink_payload(json::Writer& w, const std::vector<OverlaySession>& inks);
std::string sessions_payload_text(const std::vector<std::uint64_t>& sids);

struct StreamTarget {
  bool window = false;        // a window capture: no overlay
  std::uint32_t display = 0;  // counts only for a display capture
  friend bool operator==(const StreamTarget&, const StreamTarget&) = default;
};

// The store holds no session: the overlay task ends.
struct SnapshotStop {};
// Nothing changed and the last paint is recent.
struct SnapshotNotDue {};
struct Snapshot {
  std::vector<std::uint64_t> sids;                               // ascending
  std::map<std::uint32_t, std::vector<OverlaySession>> displays;  // by display index, each by sid
};
using SnapshotResult = std::variant<SnapshotStop, SnapshotNotDue, Snapshot>;

class AnnotState {
 public:
  // A message one session's viewer sent; true when the caller must start
  // the overlay task. The label is the name the peer announced, else its
  // identifier. Takes the store lock, then the name table's.
  bool ingest(std::uint64_t sid, const wire::AnnotMsg& msg, std::string_view peer, host::PeerProfileTable* names,
              platform::MonoTime now);
  // The time rules, then the paint when due.
  SnapshotResult snapshot(platform::MonoTime now, platform::MonoTime last_emission);
  void set_stream_target(std::uint64_t sid, const wire::StreamReq& req);
  void forget_session(std::uint64_t sid);
  // The sessions that drew, ascending.
  std::vector<std::uint64_t> sessions() const;
  // Wipes one session's ink for good; its undo memory, bucket and fade stay,
  // and the session stays listed.
  void clear_session(std::uint64_t sid);

  bool running() const;
  bool dirty() const;
  std::optional<StreamTarget> target(std::uint64_t sid) const;
  // Test access to one session's store (a copy, taken under the lock).
  std::optional<wire::AnnotationStore> store_of(std::uint64_t sid) const;

 private:
  mutable std::mutex mu_;  // guards everything below; never held over input or output
  std::map<std::uint64_t, wire::AnnotationStore> store_;
  std::map<std::uint64_t, std::string> labels_;
  std::map<std::uint64_t, StreamTarget> targets_;
  bool running_ = false;
  bool dirty_ = false;
};

// The one of the process, made at its first use and kept to the end.
AnnotState& state();

bool ingest(std::uint64_t sid, const wire::AnnotMsg& msg, std::string_view peer, host::PeerProfileTable* names);
SnapshotResult snapshot(platform::MonoTime now, platform::MonoTime last_emission);
void set_stream_target(std::uint64_t sid, const wire::StreamReq& req);
void forget_session(std::uint64_t sid);

}  // namespace kestrune::app::annot
