#pragma once
// Elevation in memory: the elevated state and the relaunch's answer are set
// by the test, and every relaunch request is recorded.

#include <mutex>
#include <vector>

#include "platform/elevation.hpp"

namespace kestrune::platform::sim {

class RecordingElevation final : public elevation::Elevation {
 public:
  struct RelaunchCall {
    std::filesystem::path executable;
    std::optional<std::string> parameters;
  };

  void set_elevated(bool elevated);
  void set_executable(std::optional<std::filesystem::path> path);
  void set_relaunch_answer(elevation::Relaunch answer);

  bool is_elevated() override;
  std::optional<std::filesystem::path> executable_path() override;
  elevation::Relaunch relaunch_as_admin(const std::filesystem::path& executable,
                                        const std::optional<std::string>& parameters) override;

  std::vector<RelaunchCall> relaunches() const;
  int elevation_queries() const;

 private:
  mutable std::mutex mu_;
  bool elevated_ = false;
  std::optional<std::filesystem::path> executable_{"/opt/Kestrune/kestrune"};
  elevation::Relaunch answer_ = elevation::Relaunch::Declined;
  std::vector<RelaunchCall> relaunches_;
  int queries_ = 0;
};

}  // namespace kestrune::platform::sim
