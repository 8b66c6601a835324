#pragma once
// A display system in memory: a scripted output table (outputs that are not
// part of the desktop, several adapters and rotated outputs included),
// scripted failures of every call, duplications whose acquisitions answer
// what the test queued, and a record of what was asked. Several threads may
// use it at once.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.hpp"

namespace kestrune::platform::sim {

struct SimOutput {
  capture::OutputDesc desc;
  capture::Rotation rotation = capture::Rotation::Identity;
};

// One queued answer of AcquireNextFrame. A frame writes `image` (when it has
// the mode's size) or else `fill` into every pixel.
struct SimAcquire {
  capture::AcquireStatus status = capture::AcquireStatus::Frame;
  capture::FrameInfo info;
  std::optional<capture::Error> error;
  Bytes image;
  std::optional<std::uint32_t> fill;  // 0xAARRGGBB
};

class SimDisplaySystem final : public capture::DisplaySystem {
 public:
  SimDisplaySystem();

  // The outputs in the system's order; an id of 0 becomes position + 1.
  void set_outputs(std::vector<SimOutput> outputs);
  void fail_open(std::optional<capture::Error> error);
  void fail_enumeration(std::optional<capture::Error> error);
  void fail_output_rect(std::optional<capture::Error> error);
  void fail_create_device(std::optional<capture::Error> error);
  void fail_cursor_info(std::optional<capture::Error> error);
  void fail_pointer_shape(std::optional<capture::Error> error);
  // The next `times` DuplicateOutput attempts fail with `error` (queued after
  // what is queued already); then attempts succeed.
  void fail_duplicate(capture::Error error, std::size_t times);
  // Called at every DuplicateOutput attempt with its number, counted from 1
  // over the system's life, before it is answered.
  void on_duplicate_attempt(std::function<void(std::size_t attempt)> hook);
  void push_acquire(SimAcquire answer);
  void set_cursor(capture::CursorInfo cursor);
  void set_pointer_shape(capture::PointerShape shape);

  std::size_t opens() const;
  std::size_t enumerations() const;
  std::size_t duplicate_attempts() const;
  std::size_t live_duplications() const;
  // Every priority a device was given, in order.
  std::vector<int> gpu_priorities() const;

  Result<std::shared_ptr<capture::Display>, capture::Error> open() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The session's desktops: named desktops, one of which receives input, and a
// desktop per thread (each thread starts on "Default").
class SimDesktops final : public capture::Desktops {
 public:
  void set_input_desktop(std::string name);
  void fail_open(bool fail);
  void fail_set(bool fail);
  void fail_names(bool fail);

  // The calling thread's desktop.
  std::string current_thread_desktop() const;
  std::size_t opens() const;
  std::size_t open_handles() const;
  std::size_t thread_switches() const;

  std::optional<capture::DesktopHandle> open_input_desktop() override;
  std::optional<std::string> thread_desktop_name() override;
  std::optional<std::string> desktop_name(capture::DesktopHandle desktop) override;
  bool set_thread_desktop(capture::DesktopHandle desktop) override;
  void close_desktop(capture::DesktopHandle desktop) override;

 private:
  mutable std::mutex mu_;
  std::string input_ = "Default";
  bool fail_open_ = false;
  bool fail_set_ = false;
  bool fail_names_ = false;
  capture::DesktopHandle next_ = 1;
  std::map<capture::DesktopHandle, std::string> open_;
  std::map<std::thread::id, std::string> threads_;
  std::size_t opens_ = 0;
  std::size_t switches_ = 0;
};

}  // namespace kestrune::platform::sim
