#pragma once
// The route a machine would use toward the internet, as a test sets it: the
// network change watcher measures this instead of real sockets.

#include <mutex>
#include <optional>

#include "platform/udp.hpp"

namespace kestrune::platform::sim {

class NetworkRoute {
 public:
  // None: no network.
  void set_local_address(std::optional<IpAddress> address);
  std::optional<IpAddress> local_address() const;

 private:
  mutable std::mutex mu_;  // guards address_
  std::optional<IpAddress> address_;
};

}  // namespace kestrune::platform::sim
