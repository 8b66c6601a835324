/*
 * Plays the desktop's drag and drop from two queues of scripted answers and records what was
 * asked. push_probe and push_drop append at the back, read_drag and drop_paths take from the
 * front, so answers come out in the order they went in. The button and pointer settings are not
 * used up and stay until set again. Each method holds the one mutex for its whole body.
 */
#include "platform/sim/dragdrop.hpp"

#include <utility>

namespace kestrune::platform::sim {

Result<std::vector<std::filesystem::path>, std::string> SimDragDesktop::read_drag(const dragdrop::ProbeOptions&) {
  std::scoped_lock lock(mu_);
  ++calls_.probes;
  // Running dry is a success with an empty list, not an error.
  if (probes_.empty()) return std::vector<std::filesystem::path>{};
  auto answer = std::move(probes_.front());
  probes_.pop_front();
  return answer;
}

void SimDragDesktop::stop() {
  std::scoped_lock lock(mu_);
  ++calls_.stops;
}

Result<dragdrop::DropReport, std::string> SimDragDesktop::drop_paths(const std::vector<std::filesystem::path>& paths,
                                                                     const dragdrop::DropOptions&) {
  std::scoped_lock lock(mu_);
  // Recorded before an answer is chosen, so a drop scripted to fail is listed too.
  calls_.drops.push_back(paths);
  if (drops_.empty()) return dragdrop::DropReport{"cancel", "none", 0, "none", false, {}};
  auto answer = std::move(drops_.front());
  drops_.pop_front();
  return answer;
}

bool SimDragDesktop::primary_button_down() {
  std::scoped_lock lock(mu_);
  return button_down_;
}

Result<bool, std::string> SimDragDesktop::pointer_over_own_window() {
  std::scoped_lock lock(mu_);
  return over_own_;
}

void SimDragDesktop::push_probe(Result<std::vector<std::filesystem::path>, std::string> answer) {
  std::scoped_lock lock(mu_);
  probes_.push_back(std::move(answer));
}

void SimDragDesktop::push_drop(Result<dragdrop::DropReport, std::string> answer) {
  std::scoped_lock lock(mu_);
  drops_.push_back(std::move(answer));
}

void SimDragDesktop::set_button_down(bool down) {
  std::scoped_lock lock(mu_);
  button_down_ = down;
}

void SimDragDesktop::set_over_own_window(Result<bool, std::string> over) {
  std::scoped_lock lock(mu_);
  over_own_ = std::move(over);
}

SimDragDesktop::Calls SimDragDesktop::calls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}

}  // namespace kestrune::platform::sim
