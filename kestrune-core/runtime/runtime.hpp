#pragma once
// The process runtime: a pool of worker threads for tasks and a pool of
// blocking threads for work that would stall a worker. This header stays
// light; async code includes runtime/executor.hpp for executors and spawning.

#include <atomic>
#include <cstddef>
#include <memory>

namespace kestrune::core::runtime {

class Runtime {
 public:
  // 0 workers: one per hardware thread (at least 2).
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops both pools and joins their threads; pending tasks are dropped.
  void shutdown();

  // True from the start of shutdown: work posted from then on never runs
  // (and a task spawned while the pools' queues are torn down is never freed).
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::atomic<bool> stopping_{false};  // before impl_: it outlives the pools
  std::unique_ptr<Impl> impl_;
};

// Created on first use and lives until the process ends.
Runtime& process_runtime();

// A write to a pipe or socket whose reader is gone becomes an ordinary error.
// Every program entry calls this first.
void ignore_sigpipe();

}  // namespace kestrune::core::runtime
