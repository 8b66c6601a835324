#include "app/i18n/tr.hpp"

#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/fatal.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::i18n {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Built on first use, never destroyed: answers must outlive every caller.
const TextMap& table() {
  static const TextMap* map = [] {
    auto doc = core::json::Value::parse(native_text_document());
    if (!doc.ok()) fatal(kLangNotValid);
    const auto* members = doc->if_object();
    if (!members) fatal(kLangNotObject);
    auto* m = new TextMap;
    for (const auto& member : *members) {
      if (const auto* text = member.value.if_string()) m->insert_or_assign(member.key, *text);
    }
    return m;
  }();
  return *map;
}

// Keys asked for that the table lacks, each kept once. Set nodes never move,
// so the views handed out stay valid as the set grows.
struct Misses {
  std::mutex mu;  // guards keys
  std::unordered_set<std::string, TextHash, std::equal_to<>> keys;
};

Misses& misses() {
  static Misses* m = new Misses;
  return *m;
}

}  // namespace

std::string_view tr(std::string_view key) {
  const TextMap& t = table();
  if (auto it = t.find(key); it != t.end()) return it->second;
  Misses& m = misses();
  std::scoped_lock lock(m.mu);
  auto it = m.keys.find(key);
  if (it == m.keys.end()) it = m.keys.emplace(key).first;
  return *it;
}

std::string tr_owned(std::string_view key) { return std::string(tr(key)); }

}  // namespace kestrune::app::i18n
