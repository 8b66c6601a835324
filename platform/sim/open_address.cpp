/*
 * Swaps in an address opener that records each address under a lock, until destruction takes it
 * out again.
 */
#include "platform/sim/open_address.hpp"

#include <utility>

namespace kestrune::platform::sim {

RecordingOpener::RecordingOpener() {
  set_address_opener([this](const std::string& address) -> Result<void, std::string> {
    std::scoped_lock lock(mu_);
    opened_.push_back(address);
    // Copied, not moved: the error stays set for later opens.
    if (error_) return kestrune::err(*error_);
    return {};
  });
}

RecordingOpener::~RecordingOpener() { set_address_opener({}); }

std::vector<std::string> RecordingOpener::opened() const {
  std::scoped_lock lock(mu_);
  return opened_;
}

void RecordingOpener::fail_with(std::optional<std::string> error) {
  std::scoped_lock lock(mu_);
  error_ = std::move(error);
}

}  // namespace kestrune::platform::sim
