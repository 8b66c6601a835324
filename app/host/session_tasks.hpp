#pragma once
// Tasks a host session spawns and may abort: a handle cancels the task at
// its next wait, from any thread; a task that already ended ignores it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::host {

class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(const core::runtime::Executor& ex, core::runtime::Task<> task,
                          std::string_view name = "host session task");

  void abort() const;
  bool finished() const;
  // Completes once the task has ended and its frame is gone (at once for an
  // empty handle); abort() first to make it end.
  core::runtime::Task<> join() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The session's task list: handles go in as tasks start; the clean-up takes
// them all out and aborts each.
class TaskList {
 public:
  void add(TaskHandle task);
  std::vector<TaskHandle> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;  // guards tasks_
  std::vector<TaskHandle> tasks_;
};

}  // namespace kestrune::app::host
