#pragma once
// One incoming session as the user interface lists it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// What the host runs the session as.
enum class ConnectionMode : std::uint8_t { Remote, Game };
KR_JSON_ENUM(ConnectionMode, json::name(ConnectionMode::Remote, "remote"), json::name(ConnectionMode::Game, "game"))

struct ConnectionEntry {
  std::uint64_t sid = 0;
  std::string peer;
  std::uint64_t since_ms = 0;  // registration time, ms since the Unix epoch
  ConnectionMode mode = ConnectionMode::Remote;
  bool view_only = false;
  std::optional<std::string> name;
  std::optional<std::string> avatar;  // a data URL
  std::optional<std::string> client_id;
  friend bool operator==(const ConnectionEntry&, const ConnectionEntry&) = default;
};
KR_JSON_RECORD(ConnectionEntry, "struct ConnectionEntry", json::field("sid", &ConnectionEntry::sid),
               json::field("peer", &ConnectionEntry::peer), json::field("since_ms", &ConnectionEntry::since_ms),
               json::field("mode", &ConnectionEntry::mode), json::field("view_only", &ConnectionEntry::view_only),
               json::field("name", &ConnectionEntry::name), json::field("avatar", &ConnectionEntry::avatar),
               json::field("client_id", &ConnectionEntry::client_id))

// The answer of `list_connections`: a JSON array, [] when there are none.
std::string connection_list_json(const std::vector<ConnectionEntry>& entries);

}  // namespace kestrune::core::service::wire
