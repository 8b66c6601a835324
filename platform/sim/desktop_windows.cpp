/*
 * Serves a scripted window list and records activations, all under one mutex. A focus change made
 * by activate shows up in later listings.
 */
#include "platform/sim/desktop_windows.hpp"

namespace kestrune::platform::sim {

using desktop_windows::Activation;
using desktop_windows::DesktopWindow;
using desktop_windows::WindowHandle;

Result<std::vector<DesktopWindow>, std::string> SimDesktopWindows::list(std::size_t limit) {
  std::scoped_lock lock(mu_);
  if (list_error_) return Err(*list_error_);
  std::vector<DesktopWindow> out;
  for (const auto& w : windows_) {
    // Only titled windows count towards the limit: with limit 2, the titles A, empty, B, C give A
    // and B.
    if (out.size() >= limit) break;
    if (!w.title.empty()) out.push_back(w);
  }
  return out;
}

Activation SimDesktopWindows::activate(WindowHandle window) {
  std::scoped_lock lock(mu_);
  activated_.push_back(window);
  // A scripted answer wins even for a window that is not in the list, and moves no focus.
  if (auto it = answers_.find(window); it != answers_.end()) return it->second;
  bool found = false;
  for (const auto& w : windows_) found = found || w.handle == window;
  // Settled before any focus changes, so activating a closed window leaves the focused one as it
  // was.
  if (!found) return Activation::Closed;
  for (auto& w : windows_) w.focused = w.handle == window;
  return Activation::Activated;
}

void SimDesktopWindows::set_windows(std::vector<DesktopWindow> windows) {
  std::scoped_lock lock(mu_);
  windows_ = std::move(windows);
}

void SimDesktopWindows::fail_listing(std::optional<std::string> error) {
  std::scoped_lock lock(mu_);
  list_error_ = std::move(error);
}

void SimDesktopWindows::answer_activation(WindowHandle window, Activation answer) {
  std::scoped_lock lock(mu_);
  answers_[window] = answer;
}

std::vector<WindowHandle> SimDesktopWindows::activated() const {
  std::scoped_lock lock(mu_);
  return activated_;
}

}  // namespace kestrune::platform::sim
