/*
 * Stores the queue of audit events as a JSON array and brings it back. Reading puts the keys of
 * each event's detail in byte order, while writing does no sorting. Saving replaces the file with
 * the list it is given, so stored events have to be merged into the queue before the first save or
 * they are lost.
 */
#include "kestrune-core/config/audit_queue.hpp"

#include <algorithm>

#include "kestrune-core/log/log.hpp"

namespace kestrune::core::config::audit {

// Sorts one object's members and then descends into their values; scalars are left alone. For
// example, {"b":{"d":1,"c":2},"a":3} becomes {"a":3,"b":{"c":2,"d":1}}.
void sort_object_keys(json::Value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) sort_object_keys(e);
  } else if (auto* o = v.if_object()) {
    // Keys are already unique: the reader keeps the last of repeated keys.
    std::stable_sort(o->begin(), o->end(), [](const json::Member& x, const json::Member& y) { return x.key < y.key; });
    for (auto& m : *o) sort_object_keys(m.value);
  }
}

bool DetailCodec::read(json::Reader& r, json::Value& out) {
  if (!json::Codec<json::Value>::read(r, out)) return false;
  sort_object_keys(out);
  return true;
}

void DetailCodec::write(json::Writer& w, const json::Value& v) { json::Codec<json::Value>::write(w, v); }

json::Result<std::vector<AuditEvent>> read(std::string_view bytes) {
  return json::from_text<std::vector<AuditEvent>>(bytes, kMaxDepth);
}

std::string to_text(const std::vector<AuditEvent>& events) { return json::to_text(events, json::Style::Compact); }

std::vector<AuditEvent> load_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return {};
  auto parsed = read(*bytes);
  if (!parsed.ok()) return {};
  return std::move(parsed).value();
}

// A queue of [c] with loaded [a, b] becomes [a, b, c]. Ids are not compared, so merging the same
// file twice duplicates its events.
void merge_loaded(std::vector<AuditEvent>& queue, std::vector<AuditEvent> loaded) {
  loaded.insert(loaded.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue = std::move(loaded);
}

bool save_file(const std::filesystem::path& path, const std::vector<AuditEvent>& events) {
  auto r = write_text_file(path, to_text(events));
  if (!r.ok()) {
    log::warn(kLogTarget, kWriteFailedLog, {{"path", path}, {"error", r.error()}});
    return false;
  }
  return true;
}

}  // namespace kestrune::core::config::audit
