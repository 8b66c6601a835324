/*
 * Holds a map of windows and a log of messages behind one mutex, so callers on several threads see
 * each operation whole. A window has to be added before queries about it answer or posts to it are
 * kept. Closing it ends both, but messages already logged stay until they are taken. Each failure
 * switch silences one query and leaves the window otherwise alive.
 */
#include "platform/sim/window_input.hpp"

#include <utility>

namespace kestrune::platform::sim {

namespace wi = window_input;

bool SimWindowInput::is_window(std::uint64_t window) {
  std::scoped_lock lock(mu_);
  return windows_.contains(window);
}

std::optional<wi::ClientArea> SimWindowInput::client_area(std::uint64_t window) {
  std::scoped_lock lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second.area_fails) return std::nullopt;
  return it->second.area;
}

std::optional<wi::Point> SimWindowInput::client_to_screen(std::uint64_t window, wi::Point client) {
  std::scoped_lock lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second.screen_fails) return std::nullopt;
  // A plain offset: with the origin at (100, 200), client point (10, 5) gives (110, 205). Points
  // outside the client area are converted too.
  return wi::Point{client.x + it->second.origin.x, client.y + it->second.origin.y};
}

void SimWindowInput::post(std::uint64_t window, const wi::Message& message) {
  std::scoped_lock lock(mu_);
  if (windows_.contains(window)) posted_.push_back({window, message});
}

void SimWindowInput::add_window(std::uint64_t window, wi::ClientArea area, wi::Point origin) {
  std::scoped_lock lock(mu_);
  // Replaces the whole entry when the handle is already there, so both failure switches go back to
  // off.
  windows_[window] = Window{area, origin};
}

void SimWindowInput::close_window(std::uint64_t window) {
  std::scoped_lock lock(mu_);
  windows_.erase(window);
}

void SimWindowInput::fail_client_area(std::uint64_t window, bool fail) {
  std::scoped_lock lock(mu_);
  if (auto it = windows_.find(window); it != windows_.end()) it->second.area_fails = fail;
}

void SimWindowInput::fail_client_to_screen(std::uint64_t window, bool fail) {
  std::scoped_lock lock(mu_);
  if (auto it = windows_.find(window); it != windows_.end()) it->second.screen_fails = fail;
}

std::vector<SimPosted> SimWindowInput::posted() const {
  std::scoped_lock lock(mu_);
  return posted_;
}

std::vector<SimPosted> SimWindowInput::take_posted() {
  std::scoped_lock lock(mu_);
  return std::exchange(posted_, {});
}

}  // namespace kestrune::platform::sim
