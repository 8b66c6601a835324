#pragma once
// The desktop's windows in memory: a scripted list and scripted answers to
// activation, every call recorded.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_windows.hpp"

namespace kestrune::platform::sim {

class SimDesktopWindows final : public desktop_windows::DesktopWindows {
 public:
  Result<std::vector<desktop_windows::DesktopWindow>, std::string> list(std::size_t limit) override;
  desktop_windows::Activation activate(desktop_windows::WindowHandle window) override;

  // --- for tests ---
  void set_windows(std::vector<desktop_windows::DesktopWindow> windows);
  // Listing fails with `error` (nothing: it works again).
  void fail_listing(std::optional<std::string> error);
  // What activating this window answers; unset, it becomes the focused one.
  void answer_activation(desktop_windows::WindowHandle window, desktop_windows::Activation answer);
  std::vector<desktop_windows::WindowHandle> activated() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<desktop_windows::DesktopWindow> windows_;
  std::optional<std::string> list_error_;
  std::map<desktop_windows::WindowHandle, desktop_windows::Activation> answers_;
  std::vector<desktop_windows::WindowHandle> activated_;
};

}  // namespace kestrune::platform::sim
