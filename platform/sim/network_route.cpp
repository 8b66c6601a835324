/*
 * Holds one optional address under a mutex; readers get a copy, so a later change cannot disturb
 * them.
 */
#include "platform/sim/network_route.hpp"

namespace kestrune::platform::sim {

void NetworkRoute::set_local_address(std::optional<IpAddress> address) {
  std::scoped_lock lock(mu_);
  address_ = std::move(address);
}

std::optional<IpAddress> NetworkRoute::local_address() const {
  std::scoped_lock lock(mu_);
  return address_;
}

}  // namespace kestrune::platform::sim
