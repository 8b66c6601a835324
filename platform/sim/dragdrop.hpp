#pragma once
// The desktop's drag and drop as the callers' tests script it: the probe's
// and the drop's answers in order, the primary button and whether the
// pointer is over one of our windows; every call is recorded.

#include <deque>
#include <mutex>
#include <vector>

#include "platform/dragdrop.hpp"

namespace kestrune::platform::sim {

class SimDragDesktop final : public dragdrop::DragDesktop {
 public:
  Result<std::vector<std::filesystem::path>, std::string> read_drag(const dragdrop::ProbeOptions& options) override;
  void stop() override;
  Result<dragdrop::DropReport, std::string> drop_paths(const std::vector<std::filesystem::path>& paths,
                                                       const dragdrop::DropOptions& options) override;
  bool primary_button_down() override;
  Result<bool, std::string> pointer_over_own_window() override;

  // --- for tests ---
  // Answers of the next probes and drops, in order; with none left a probe
  // finds no drag and a drop is cancelled.
  void push_probe(Result<std::vector<std::filesystem::path>, std::string> answer);
  void push_drop(Result<dragdrop::DropReport, std::string> answer);
  void set_button_down(bool down);
  void set_over_own_window(Result<bool, std::string> over);
  struct Calls {
    int probes = 0;
    int stops = 0;
    std::vector<std::vector<std::filesystem::path>> drops;
  };
  Calls calls() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::deque<Result<std::vector<std::filesystem::path>, std::string>> probes_;
  std::deque<Result<dragdrop::DropReport, std::string>> drops_;
  bool button_down_ = false;
  Result<bool, std::string> over_own_ = false;
  Calls calls_;
};

}  // namespace kestrune::platform::sim
