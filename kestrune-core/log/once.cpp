#include "kestrune-core/log/once.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace kestrune::core::log {

bool first_time(std::string_view key) {
  static std::mutex mu;
  static auto* seen = new std::unordered_set<std::string>;
  std::scoped_lock lock(mu);
  return seen->emplace(key).second;
}

namespace {
std::string once_key(std::string_view target, std::string_view message) {
  std::string k(target);
  k += '\x1f';
  k += message;
  return k;
}
}  // namespace

void warn_once(std::string_view target, std::string_view message, Fields fields) {
  if (first_time(once_key(target, message))) warn(target, message, fields);
}

void info_once(std::string_view target, std::string_view message, Fields fields) {
  if (first_time(once_key(target, message))) info(target, message, fields);
}

}  // namespace kestrune::core::log
