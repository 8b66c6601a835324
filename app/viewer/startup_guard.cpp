/*
 * Undoes a play start that was not completed by ending the relays, killing the child processes and
 * deleting the temporary files. shutdown empties the guard and hands the children to reap_children
 * and the files to cleanup_task, both of which go on after it has returned. The armed flag lets
 * this happen once, and the destructor triggers it for a guard that nobody disarmed.
 */
#include "app/viewer/startup_guard.hpp"

#include <system_error>

#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"

namespace kestrune::app::play::startup {

namespace runtime = core::runtime;

std::array<std::optional<JoinHandle>, 3> reap_children(ChildSlots children) {
  std::array<std::optional<JoinHandle>, 3> handles;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!children[i]) continue;
    auto [done, joined] = runtime::make_oneshot<Unit>();
    // Child and sender sit behind shared pointers, which keeps the closure copyable and lets it
    // change both although its captures are const.
    auto child = std::make_shared<platform::ChildRecord>(std::move(*children[i]));
    children[i].reset();
    runtime::spawn_blocking([child, done = std::make_shared<runtime::OneshotSender<Unit>>(std::move(done))] {
      process::kill_and_reap(*child);
      // Its pipe ends close with it.
      *child = platform::ChildRecord{};
      // Sent last, so whoever waits on the handle finds the process reaped and its record already
      // cleared.
      done->send(Unit{});
    });
    handles[i].emplace(std::move(joined));
  }
  return handles;
}

runtime::Task<> cleanup_task(shell::AppHandle app, std::array<std::optional<JoinHandle>, 3> reapers,
                             std::vector<std::filesystem::path> files) {
  // All reapers are awaited before the first file is removed, since a child may still be using it.
  for (auto& reaper : reapers) {
    if (reaper) co_await reaper->join();
  }
  for (const auto& file : files) {
    // The error_code form keeps a file that is already gone from throwing, so the rest of the list
    // is still processed.
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  (void)app;
}

StartupGuard::StartupGuard(shell::AppHandle app, std::optional<RelayGroup> relays)
    : app_(std::move(app)), relays_(std::move(relays)) {}

StartupGuard::~StartupGuard() { (void)shutdown(); }

std::optional<JoinHandle> StartupGuard::shutdown() {
  if (!armed_) return std::nullopt;
  // Cleared before the work starts, so a later call, such as the destructor's, returns at once.
  armed_ = false;
  // The relays first: their tasks end and their channels close.
  relays_.reset();
  auto reapers = reap_children(std::exchange(children_, {}));
  auto files = temp_files_->take();
  auto [done, joined] = runtime::make_oneshot<Unit>();
  runtime::spawn(
      [app = app_, reapers = std::move(reapers), files = std::move(files),
       done = std::make_shared<runtime::OneshotSender<Unit>>(std::move(done))]() mutable -> runtime::Task<> {
        co_await cleanup_task(std::move(app), std::move(reapers), std::move(files));
        done->send(Unit{});
      },
      "startup clean-up");
  return JoinHandle(std::move(joined));
}

void StartupGuard::put_child(std::size_t slot, platform::ChildRecord child) {
  // The new child is in the slot before the old one is ended, which happens when the temporary
  // owner is destroyed.
  auto previous = std::exchange(children_[slot], std::move(child));
  if (previous) process::OwnedChild ended(std::move(*previous));
}

}  // namespace kestrune::app::play::startup
