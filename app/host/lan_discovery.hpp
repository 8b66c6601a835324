#pragma once
// LAN discovery as the application runs it: the beacon that going online
// starts and keeps in the state's discovery cell, and the connect's view of
// whatever beacon that cell holds when it looks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/online_hooks.hpp"
#include "app/state/locked.hpp"
#include "app/viewer/connect_lan.hpp"
#include "common/result.hpp"
#include "kestrune-core/discovery/discovery.hpp"

namespace kestrune::app::host {

// One running Discovery behind the beacon interface; the cell's strong
// reference to this is the Discovery's, so a newer one stored there ends it.
class LanDiscoveryBeacon final : public LanBeacon {
 public:
  explicit LanDiscoveryBeacon(std::shared_ptr<core::discovery::Discovery> discovery)
      : discovery_(std::move(discovery)) {}
  core::runtime::Task<> update_announce(std::optional<std::uint32_t> id) override;
  core::runtime::Task<std::vector<core::discovery::LanPeer>> lookup() override;

 private:
  std::shared_ptr<core::discovery::Discovery> discovery_;
};

// The start_discovery hook: discovery on the node's runtime, or the system
// error's text.
Result<std::shared_ptr<LanBeacon>, std::string> start_lan_discovery(const BeaconStart& start);

using DiscoveryCell = state::Locked<std::shared_ptr<LanBeacon>>;

// The cell's current beacon at each lookup; an empty table when it holds none.
class CellLanDiscovery final : public viewer::LanDiscovery {
 public:
  explicit CellLanDiscovery(std::shared_ptr<DiscoveryCell> cell) : cell_(std::move(cell)) {}
  core::runtime::Task<std::vector<viewer::LanPeer>> lookup() override;

 private:
  std::shared_ptr<DiscoveryCell> cell_;
};

// What a connect by device id is given: the cell's view while it holds a
// beacon, none while discovery does not run.
std::shared_ptr<viewer::LanDiscovery> lan_discovery_of(const std::shared_ptr<DiscoveryCell>& cell);

}  // namespace kestrune::app::host
