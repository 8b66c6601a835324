/*
 * Stands in for process elevation with settings a test makes beforehand, and records how it was
 * used. Settings are not used up: each query or relaunch gets the latest value. A single mutex
 * guards settings and records alike.
 */
#include "platform/sim/elevation.hpp"

namespace kestrune::platform::sim {

void RecordingElevation::set_elevated(bool elevated) {
  std::scoped_lock lock(mu_);
  elevated_ = elevated;
}

void RecordingElevation::set_executable(std::optional<std::filesystem::path> path) {
  std::scoped_lock lock(mu_);
  executable_ = std::move(path);
}

void RecordingElevation::set_relaunch_answer(elevation::Relaunch answer) {
  std::scoped_lock lock(mu_);
  answer_ = answer;
}

bool RecordingElevation::is_elevated() {
  std::scoped_lock lock(mu_);
  // Only this query is counted; executable_path leaves the counter alone.
  ++queries_;
  return elevated_;
}

std::optional<std::filesystem::path> RecordingElevation::executable_path() {
  std::scoped_lock lock(mu_);
  return executable_;
}

elevation::Relaunch RecordingElevation::relaunch_as_admin(const std::filesystem::path& executable,
                                                          const std::optional<std::string>& parameters) {
  std::scoped_lock lock(mu_);
  // Stored whatever answer_ says, so declined relaunches appear in the list as well.
  relaunches_.push_back({executable, parameters});
  return answer_;
}

std::vector<RecordingElevation::RelaunchCall> RecordingElevation::relaunches() const {
  std::scoped_lock lock(mu_);
  return relaunches_;
}

int RecordingElevation::elevation_queries() const {
  std::scoped_lock lock(mu_);
  return queries_;
}

}  // namespace kestrune::platform::sim
