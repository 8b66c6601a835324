#pragma once
// The page's list of the devices heard on the local network.

#include <optional>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "kestrune-core/discovery/discovery.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::commands {

// The entries {id, has_id, name, addr, platform} of the peers heard: our own
// key left out, one entry per key (the latest heard; on equal times the
// first met), in the order of their lower-cased names compared byte by byte.
core::json::Value lan_device_entries(const std::vector<core::discovery::LanPeer>& peers,
                                     const std::optional<proto::PublicKey>& own_key);

void register_lan_commands(Registry& registry);

}  // namespace kestrune::app::commands
