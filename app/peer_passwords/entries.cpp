/*
 * Turns a JSON map into a Store and a Store back into compact JSON. On the way in, read_entry
 * brings each of the accepted shapes down to one Entry, with read_p judging the password part.
 * Reading never fills `sealed`, and writing puts out `p` as it is held, without sealing it.
 */
#include "app/peer_passwords/entries.hpp"

#include "kestrune-core/json/writer.hpp"

namespace kestrune::app::peer_passwords {

namespace json = core::json;

namespace {

// The result says whether the value is acceptable, not whether there is a password: a missing or
// null `p` succeeds and leaves `out` empty, which makes the entry a removal marker.
bool read_p(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  const std::string* s = v->if_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

std::optional<Entry> read_entry(const json::Value& v) {
  Entry e;
  if (const std::string* s = v.if_string()) {
    e.p = *s;
    return e;
  }
  const json::Value* p = nullptr;
  const json::Value* t = nullptr;
  if (const auto* arr = v.if_array()) {
    // `["abc", 7]` reads as password "abc" at time 7, while `["abc"]` is dropped.
    if (arr->size() != 2) return std::nullopt;
    p = &(*arr)[0];
    t = &(*arr)[1];
  } else if (v.is_object()) {
    p = v.find("p");
    t = v.find("t");
  } else {
    return std::nullopt;
  }
  if (t == nullptr) return std::nullopt;
  auto time = t->as_u64();
  if (!time) return std::nullopt;
  e.t = *time;
  if (!read_p(p, e.p)) return std::nullopt;
  return e;
}

}  // namespace

Store map_from_json(const json::Value& value) {
  Store out;
  const auto* members = value.if_object();
  if (members == nullptr) return out;
  for (const auto& m : *members) {
    if (auto e = read_entry(m.value)) out.insert_or_assign(m.key, std::move(*e));
  }
  return out;
}

std::string vault_map_text(const Store& store) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  for (const auto& [id, e] : store) {
    if (!e.p && e.sealed) continue;
    w.key(id);
    w.begin_object();
    w.plain_key("p");
    if (e.p) {
      w.string(*e.p);
    } else {
      w.null_value();
    }
    w.plain_key("t");
    w.unsigned_integer(e.t);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

}  // namespace kestrune::app::peer_passwords
