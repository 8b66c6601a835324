#pragma once
// What a play start creates that must not outlive a start that fails: the
// two local stream relays, the child processes (the viewer program, the
// fallback player) and temporary files (the SDP file). A successful start
// takes them over and disarms the guard; otherwise the guard shuts down once:
// relays first, then every child killed and reaped on the blocking pool, and
// the files deleted only after every child is gone.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "app/viewer/stream_relay.hpp"
#include "app/viewer/task_set.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "platform/process.hpp"

namespace kestrune::app::play::startup {

// The slots of the guard's children.
inline constexpr std::size_t kFallbackSlot = 0;
inline constexpr std::size_t kRendererSlot = 1;
inline constexpr std::size_t kSpareSlot = 2;

// A list of files that several holders may push to.
struct TempFiles {
  std::mutex mu;
  std::vector<std::filesystem::path> paths;  // guarded by mu

  void push(std::filesystem::path p) {
    std::scoped_lock hold(mu);
    paths.push_back(std::move(p));
  }
  std::vector<std::filesystem::path> take() {
    std::scoped_lock hold(mu);
    return std::exchange(paths, {});
  }
};

// The session's two relay senders and the task set their pumps and acceptors run in.
struct RelayGroup {
  std::optional<viewer::RelaySender> video;
  std::optional<viewer::RelaySender> audio;
  std::unique_ptr<viewer::TaskSet> tasks;
};

// Ends once its task has ended.
class JoinHandle {
 public:
  explicit JoinHandle(core::runtime::OneshotReceiver<Unit> done) : done_(std::move(done)) {}
  core::runtime::Task<> join() { (void)co_await done_.receive(); }

 private:
  core::runtime::OneshotReceiver<Unit> done_;
};

using ChildSlots = std::array<std::optional<platform::ChildRecord>, 3>;

// One reaper per child held, on the blocking pool, in slot order; none for an empty slot.
std::array<std::optional<JoinHandle>, 3> reap_children(ChildSlots children);

// Waits for the reapers in slot order, then deletes the files in list order; every failure ignored.
core::runtime::Task<> cleanup_task(shell::AppHandle app, std::array<std::optional<JoinHandle>, 3> reapers,
                                   std::vector<std::filesystem::path> files);

class StartupGuard {
 public:
  StartupGuard(shell::AppHandle app, std::optional<RelayGroup> relays);
  // Shuts down, leaving the clean-up to run on.
  ~StartupGuard();
  StartupGuard(const StartupGuard&) = delete;
  StartupGuard& operator=(const StartupGuard&) = delete;

  // Once; none when the guard is not armed.
  std::optional<JoinHandle> shutdown();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

  // Puts a child into a slot, ending the one that was there.
  void put_child(std::size_t slot, platform::ChildRecord child);
  bool holds_child(std::size_t slot) const { return children_[slot].has_value(); }
  // The hand-over to the session.
  std::optional<platform::ChildRecord> take_child(std::size_t slot) { return std::exchange(children_[slot], std::nullopt); }
  std::optional<RelayGroup> take_relays() { return std::exchange(relays_, std::nullopt); }

  const std::shared_ptr<TempFiles>& temp_files() const { return temp_files_; }

 private:
  shell::AppHandle app_;
  ChildSlots children_;
  std::shared_ptr<TempFiles> temp_files_ = std::make_shared<TempFiles>();
  std::optional<RelayGroup> relays_;
  bool armed_ = true;
};

}  // namespace kestrune::app::play::startup
