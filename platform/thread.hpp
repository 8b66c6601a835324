#pragma once
// Threads as the system sees them: names (top, debuggers, crash reports),
// scheduling priority, and precise sleeping.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/result.hpp"

#include "platform/clock.hpp"

namespace kestrune::platform {

// Names the calling thread; the system keeps at most 15 bytes of it.
void set_current_thread_name(std::string_view name);

enum class ThreadPriority : std::uint8_t { Normal, AboveNormal, Highest, TimeCritical };

// Raises (or resets) the calling thread's scheduling priority within the
// normal class; Highest and above also ask for precise timed sleeps. False
// where the process is not allowed to; callers go on.
bool set_current_thread_priority(ThreadPriority priority);

// Asks the scheduler to run the calling thread in short slices, so that it
// gets a CPU soon after each wake-up even on a busy machine; for a thread
// that sleeps often and works briefly each time. Needs no privilege; false
// where the system refuses, and callers go on.
bool prefer_short_time_slices();

// CPU time the calling thread has used so far.
std::chrono::nanoseconds current_thread_cpu_time();

// Sleeps until the monotonic clock reaches `deadline` (an absolute deadline,
// so a late wake-up never adds up over repeated sleeps). Past deadlines return at once.
void sleep_until(MonoTime deadline);

// The same as an object, so code that paces can be driven by a test clock.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_until(MonoTime deadline) = 0;
  // Makes the high-resolution timer a pacing loop waits on; false where the
  // system cannot give one (the loop cannot pace then).
  virtual bool open_timer() { return true; }
};

Sleeper& system_sleeper();

// Runs `body` on a new thread whose stack is at least `stack_bytes` and waits
// until it ends; an error when the thread cannot be made (then `body` never runs).
Result<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Starts `body` on a new thread named `name` (unnamed when empty); an error
// when the thread cannot be made (then `body` never runs).
Result<std::thread, std::error_code> start_thread(std::string_view name, std::function<void()> body);

// The same for a thread that nobody joins: it runs to its end on its own.
Result<void, std::error_code> start_detached_thread(std::string_view name, std::function<void()> body);

// A thread with a stack of a chosen size. Joined or detached once; one that
// is neither when it goes away is detached, so dropping it never waits.
class StackThread {
 public:
  StackThread() = default;
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  friend Result<StackThread, std::error_code> start_thread_with_stack(std::string_view, std::size_t,
                                                                       std::function<void()>);
  unsigned long handle_ = 0;
  bool started_ = false;
};

// Starts `body` on a new thread named `name` whose stack is at least
// `stack_bytes`; an error when the thread cannot be made (then `body` never runs).
Result<StackThread, std::error_code> start_thread_with_stack(std::string_view name, std::size_t stack_bytes,
                                                             std::function<void()> body);

}  // namespace kestrune::platform
