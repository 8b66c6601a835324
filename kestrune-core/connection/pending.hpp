#pragma once
// The node's own outbound connects that wait for an answer, by session id.
// The connect code owns the life of each entry; dispatch only asks whether
// one is open and which key it pins.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "kestrune-core/connection/session.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

struct PendingConnect {
  bool open = true;
  // The target's key from the known-key store, when the connect pins one.
  std::optional<proto::PublicKey> expected_key;
};

using PendingTable = std::unordered_map<std::uint64_t, PendingConnect, SessionIdHash>;

}  // namespace kestrune::core::connection
