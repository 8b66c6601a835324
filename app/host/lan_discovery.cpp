/*
 * Adapts the discovery library to the host's beacon interface and to the viewer's lookup. The two
 * sides meet in a shared cell: each lookup reads it anew, so a view made earlier follows a beacon
 * that is replaced or removed later.
 */
#include "app/host/lan_discovery.hpp"

#include <utility>

namespace kestrune::app::host {

core::runtime::Task<> LanDiscoveryBeacon::update_announce(std::optional<std::uint32_t> id) {
  co_await core::discovery::update_announce(*discovery_, id);
}

core::runtime::Task<std::vector<core::discovery::LanPeer>> LanDiscoveryBeacon::lookup() {
  co_return co_await core::discovery::lookup(*discovery_);
}

Result<std::shared_ptr<LanBeacon>, std::string> start_lan_discovery(const BeaconStart& start) {
  std::vector<core::discovery::Ipv4> interfaces(start.interfaces.begin(), start.interfaces.end());
  auto started = core::discovery::start(start.node_port, start.name, start.public_key, std::move(interfaces),
                                        core::discovery::DiscoveryContext{.runtime = start.runtime});
  if (!started) return kestrune::err(started.error().message());
  return std::shared_ptr<LanBeacon>(std::make_shared<LanDiscoveryBeacon>(std::move(started).value()));
}

core::runtime::Task<std::vector<viewer::LanPeer>> CellLanDiscovery::lookup() {
  // Cloned under the cell's lock, used after it.
  std::shared_ptr<LanBeacon> beacon = cell_->get();
  if (!beacon) co_return std::vector<viewer::LanPeer>{};
  // The local reference keeps the beacon alive across this wait, even if the cell changes
  // meanwhile.
  co_return co_await beacon->lookup();
}

std::shared_ptr<viewer::LanDiscovery> lan_discovery_of(const std::shared_ptr<DiscoveryCell>& cell) {
  // Tested only when the view is made; if the cell is emptied afterwards, lookups give an empty
  // list.
  if (!cell || !cell->get()) return nullptr;
  return std::make_shared<CellLanDiscovery>(cell);
}

}  // namespace kestrune::app::host
