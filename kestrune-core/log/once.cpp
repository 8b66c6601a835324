/*
 * Remembers keys in one locked, process-wide set, which the once-only log calls consult before
 * writing.
 */
#include "kestrune-core/log/once.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace kestrune::core::log {

namespace {
struct Seen {
  std::mutex mu;
  std::unordered_set<std::string> keys;
};
Seen& seen() {
  // Never deleted, so calls made during process exit still find it.
  static auto* s = new Seen;
  return *s;
}
}  // namespace

bool first_time(std::string_view key) {
  Seen& s = seen();
  std::scoped_lock lock(s.mu);
  return s.keys.emplace(key).second;
}

void forget_first_times() {
  Seen& s = seen();
  std::scoped_lock lock(s.mu);
  s.keys.clear();
}

namespace {
std::string once_key(std::string_view target, std::string_view message) {
  std::string k(target);
  // The separator keeps "ab" with "c" apart from "a" with "bc".
  k += '\x1f';
  k += message;
  return k;
}
}  // namespace

void warn_once(std::string_view target, std::string_view message, Fields fields) {
  // The key is used up even if the filter drops the record, and fields play no part in it.
  if (first_time(once_key(target, message))) warn(target, message, fields);
}

void info_once(std::string_view target, std::string_view message, Fields fields) {
  if (first_time(once_key(target, message))) info(target, message, fields);
}

}  // namespace kestrune::core::log
