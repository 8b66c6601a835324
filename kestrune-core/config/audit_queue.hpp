#pragma once
// audit_queue.json: audit events waiting for upload, one compact JSON array.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::core::config::audit {

inline constexpr std::string_view kFileName = "audit_queue.json";
inline constexpr std::string_view kLogTarget = "kestrune_core::config::audit";
inline constexpr std::string_view kWriteFailedLog = "audit: cannot write the queue";
// The outer array is the first level, each event the second.
inline constexpr std::size_t kMaxDepth = 127;

// A free-form value whose objects, at every level, hold their keys sorted by bytes.
struct DetailCodec {
  static bool read(json::Reader& r, json::Value& out);
  static void write(json::Writer& w, const json::Value& v);
};

struct AuditEvent {
  std::string id;
  std::string at;
  std::string kind;
  std::string peer_name;
  std::string peer_id;
  std::string direction;
  std::optional<std::uint64_t> duration_ms;
  json::Value detail;
  std::string user;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

KR_JSON_RECORD(AuditEvent, "struct AuditEvent", json::field("id", &AuditEvent::id),
               json::field("at", &AuditEvent::at), json::field("kind", &AuditEvent::kind),
               json::field("peer_name", &AuditEvent::peer_name, json::kDefault),
               json::field("peer_id", &AuditEvent::peer_id, json::kDefault),
               json::field("direction", &AuditEvent::direction, json::kDefault),
               json::field("duration_ms", &AuditEvent::duration_ms, json::kOmitDefault),
               json::field<DetailCodec>("detail", &AuditEvent::detail, json::kDefault),
               json::field("user", &AuditEvent::user, json::kDefault))

// Sorts the members of every object inside `v` by key bytes.
void sort_object_keys(json::Value& v);

}  // namespace kestrune::core::config::audit

namespace kestrune::core::json {
template <>
struct Codec<config::audit::AuditEvent> : config::ObjectRecord<config::audit::AuditEvent> {};
}  // namespace kestrune::core::json

namespace kestrune::core::config::audit {

json::Result<std::vector<AuditEvent>> read(std::string_view bytes);
// Compact; "duration_ms" only when present.
std::string to_text(const std::vector<AuditEvent>& events);

// The queue stored at `path`; a missing, unreadable or bad file gives no events, silently.
std::vector<AuditEvent> load_file(const std::filesystem::path& path);
// The once-per-process load: the stored events go before those queued so far.
void merge_loaded(std::vector<AuditEvent>& queue, std::vector<AuditEvent> loaded);
// Writes the whole queue; a failure is logged.
bool save_file(const std::filesystem::path& path, const std::vector<AuditEvent>& events);

}  // namespace kestrune::core::config::audit
