#pragma once
// An in-memory desktop for the capture: windows with their owning process,
// client rectangle and monitor, the foreground window, the cursor, and every
// clip and unclip of the cursor recorded.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/pointer_clip.hpp"
#include "platform/window_tree.hpp"

namespace kestrune::platform::sim {

class SimDesktop final : public window_tree::WindowTree, public pointer_clip::PointerClip {
 public:
  using Rect = window_tree::ScreenRect;
  using Point = window_tree::ScreenPoint;

  static constexpr std::uint32_t kThisProcess = 4242;

  struct Window {
    std::uint32_t process = kThisProcess;
    Rect client;   // on screen; empty for a window without a client area
    Rect monitor;  // the whole monitor nearest it
  };

  void add_window(std::uint64_t handle, Window window) {
    std::scoped_lock hold(mu_);
    windows_[handle] = window;
  }
  void set_foreground(std::optional<std::uint64_t> handle) {
    std::scoped_lock hold(mu_);
    foreground_ = handle;
  }
  void set_cursor(std::optional<Point> point) {
    std::scoped_lock hold(mu_);
    cursor_ = point;
  }
  // None: the clip is off.
  std::optional<Rect> clipped() {
    std::scoped_lock hold(mu_);
    return clip_;
  }
  int clip_calls() {
    std::scoped_lock hold(mu_);
    return clip_calls_;
  }

  std::optional<std::uint32_t> foreground_root_process() override {
    std::scoped_lock hold(mu_);
    if (!foreground_) return std::nullopt;
    auto it = windows_.find(*foreground_);
    if (it == windows_.end()) return std::nullopt;
    return it->second.process;
  }
  std::optional<Point> cursor_position() override {
    std::scoped_lock hold(mu_);
    return cursor_;
  }
  // The last added window whose client rectangle holds the point.
  std::optional<std::uint32_t> root_process_at(Point p) override {
    std::scoped_lock hold(mu_);
    std::optional<std::uint32_t> owner;
    for (const auto& [handle, w] : windows_) {
      if (p.x >= w.client.left && p.x < w.client.right && p.y >= w.client.top && p.y < w.client.bottom) {
        owner = w.process;
      }
    }
    return owner;
  }
  std::optional<std::uint32_t> window_process(std::uint64_t window) override {
    std::scoped_lock hold(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.process;
  }
  std::optional<Rect> client_rect_on_screen(std::uint64_t window) override {
    std::scoped_lock hold(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.client;
  }
  std::optional<Rect> monitor_rect_nearest(std::uint64_t window) override {
    std::scoped_lock hold(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end()) return std::nullopt;
    return it->second.monitor;
  }
  std::uint32_t this_process() override { return kThisProcess; }

  void clip(Rect rect) override {
    std::scoped_lock hold(mu_);
    clip_ = rect;
    ++clip_calls_;
  }
  void unclip() override {
    std::scoped_lock hold(mu_);
    clip_.reset();
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, Window> windows_;
  std::optional<std::uint64_t> foreground_;
  std::optional<Point> cursor_;
  std::optional<Rect> clip_;
  int clip_calls_ = 0;
};

}  // namespace kestrune::platform::sim
