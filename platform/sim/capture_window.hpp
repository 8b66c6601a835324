#pragma once
// Windows in memory: scripted top-level windows with their facts, windows
// that close, frames queued per window (each with its content size, or a
// surface that cannot be read), and a capture thread system that records
// priorities, the display state and the scheduler task. Several threads may
// use them at once.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_window.hpp"

namespace kestrune::platform::sim {

struct SimWindowFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fill = 0;  // 0xAARRGGBB in every pixel
  std::optional<capture::Error> surface_error;
};

class SimWindowSystem final : public capture::WindowSystem {
 public:
  SimWindowSystem();
  // Adds (or replaces) a window, placed on top of the stacking order.
  void add_window(capture::WindowFacts facts);
  // The window closes: is_window false, its sessions see it gone.
  void close_window(capture::WindowHandle window);
  void push_frame(capture::WindowHandle window, SimWindowFrame frame);
  void fail_start(std::optional<capture::Error> error);
  void set_cursor(capture::CursorInfo cursor);
  std::size_t live_sessions() const;
  // Frames taken from the pools so far.
  std::size_t frames_taken() const;

  bool is_window(capture::WindowHandle window) override;
  Result<std::unique_ptr<capture::WindowCaptureSession>, capture::Error> start_capture(
      capture::WindowHandle window) override;
  std::vector<capture::WindowFacts> top_level_windows() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class SimCaptureThreadSystem final : public capture::CaptureThreadSystem {
 public:
  void fail_priority_read(bool fail);
  void fail_priority_set(bool fail);
  void fail_display(bool fail);

  // Every priority set, in order.
  std::vector<int> priorities_set() const;
  bool display_kept_awake() const;
  std::vector<std::string> tasks_joined() const;
  std::size_t tasks_left() const;

  std::optional<int> thread_priority() override;
  bool set_thread_priority(int priority) override;
  std::uint32_t keep_display_awake() override;
  void let_display_sleep() override;
  std::optional<std::uint64_t> join_scheduler_task(std::string_view task) override;
  void leave_scheduler_task(std::uint64_t handle) override;

 private:
  mutable std::mutex mu_;  // guards everything below
  bool fail_read_ = false;
  bool fail_set_ = false;
  bool fail_display_ = false;
  std::vector<int> priorities_;
  bool awake_ = false;
  std::vector<std::string> joined_;
  std::size_t left_ = 0;
};

}  // namespace kestrune::platform::sim
