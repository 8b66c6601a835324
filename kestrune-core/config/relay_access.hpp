#pragma once
// The relay access grant as account.json keeps it under "relay"; an empty
// server key is not written.

#include <string>

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::config {

struct RelayAccess {
  std::string address;
  std::string key;
  std::string server_key;
  friend bool operator==(const RelayAccess&, const RelayAccess&) = default;
};

KR_JSON_RECORD(RelayAccess, "struct RelayAccess", json::field("address", &RelayAccess::address),
               json::field("key", &RelayAccess::key),
               json::field("server_key", &RelayAccess::server_key, json::kDefault | json::kOmitDefault))

}  // namespace kestrune::core::config

namespace kestrune::core::json {
template <>
struct Codec<config::RelayAccess> : config::ObjectRecord<config::RelayAccess> {};
}  // namespace kestrune::core::json
