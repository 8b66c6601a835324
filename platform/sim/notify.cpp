/*
 * Installs a notification backend that records title and body, and removes it on destruction
 * because the callback holds a pointer to this object.
 */
#include "platform/sim/notify.hpp"

namespace kestrune::platform::sim {

RecordingNotifier::RecordingNotifier() {
  notify::set_backend([this](const std::string& title, const std::string& body) -> Result<void, std::string> {
    std::scoped_lock lock(mu_);
    shown_.emplace_back(title, body);
    // Taking the reason also empties it, so just one notification fails.
    if (!fail_.empty()) return kestrune::err(std::exchange(fail_, std::string()));
    return {};
  });
}

RecordingNotifier::~RecordingNotifier() { notify::set_backend({}); }

void RecordingNotifier::fail_with(std::string reason) {
  std::scoped_lock lock(mu_);
  fail_ = std::move(reason);
}

std::vector<std::pair<std::string, std::string>> RecordingNotifier::shown() const {
  std::scoped_lock lock(mu_);
  return shown_;
}

}  // namespace kestrune::platform::sim
