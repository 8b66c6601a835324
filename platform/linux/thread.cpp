/*
 * Sets the name, priority and time slice of the calling thread, sleeps to absolute deadlines, and
 * starts threads with or without a chosen stack size. Threads with a chosen stack go through
 * pthreads, since std::thread has no setting for it; the others wrap std::thread and turn its
 * exception into an error result. A body either is borrowed while the caller waits for the thread,
 * or is moved into storage that the new thread owns.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <string>

#include "platform/thread.hpp"

namespace kestrune::platform {

void set_current_thread_name(std::string_view name) {
  // The kernel allows 16 bytes with the terminator; a longer name would be refused outright rather
  // than cut.
  std::string n(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), n.c_str());
}

bool set_current_thread_priority(ThreadPriority priority) {
  // Within the normal scheduling class: a nice value for this thread alone.
  int nice = 0;
  switch (priority) {
    case ThreadPriority::Normal: nice = 0; break;
    case ThreadPriority::AboveNormal: nice = -2; break;
    case ThreadPriority::Highest: nice = -5; break;
    case ThreadPriority::TimeCritical: nice = -10; break;
  }
  // Threads that pace or capture want their timed sleeps to end on time, not
  // within the default 50 us of slack.
  if (priority == ThreadPriority::Highest || priority == ThreadPriority::TimeCritical) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  }
  // On Linux the nice value belongs to a thread, so the thread's id, passed as a process, touches
  // no other thread.
  auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // Lowering the nice value needs a privilege or a resource limit that allows it. Without one this
  // is false, while a timer slack set above stays in force.
  return ::setpriority(PRIO_PROCESS, tid, nice) == 0;
}

namespace {

// The kernel's sched_attr, spelled here: its header clashes with <sched.h>.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

// The shortest slice the kernel grants a normal thread.
constexpr std::uint64_t kShortSliceNs = 100'000;

}  // namespace

bool prefer_short_time_slices() {
  // In the normal class a requested runtime is the thread's slice: a short one
  // earns an early deadline, so a wake-up preempts longer-running work.
  errno = 0;
  // -1 is also a valid nice value, so only errno, cleared just before, tells it from a failure.
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  if (nice == -1 && errno != 0) return false;
  SchedAttr attr{};
  attr.size = sizeof attr;
  // The call sets all the attributes together, which is why the present nice value is passed along
  // with the new slice.
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = nice;  // kept as it is
  attr.sched_runtime = kShortSliceNs;
  // Thread id 0 stands for the calling thread.
  return ::syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
}

std::chrono::nanoseconds current_thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void sleep_until(MonoTime deadline) {
  // steady_clock is CLOCK_MONOTONIC here, so its epoch is the kernel's.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // A deadline at or before the clock's epoch has passed already, and a negative value would make
  // an invalid timespec.
  if (ns <= 0) return;
  timespec ts{};
  // For example, 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // The deadline is absolute, so starting again after a signal does not lengthen the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

namespace {

class SystemSleeper final : public Sleeper {
 public:
  void sleep_until(MonoTime deadline) override { platform::sleep_until(deadline); }
};

}  // namespace

Sleeper& system_sleeper() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static SystemSleeper* sleeper = new SystemSleeper();
  return *sleeper;
}

namespace {

void* run_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

// Runs the body on a new thread and returns after it has ended. The body is passed by address
// without a copy, which holds because the join below keeps the caller's object alive for the whole
// run.
Result<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return err(std::error_code(rc, std::system_category()));
  rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // Skipped when the stack size was refused, for example below the system's minimum, so that the
  // body does not run on a stack of another size.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, &run_body, const_cast<std::function<void()>*>(&body));
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return err(std::error_code(rc, std::system_category()));
  rc = ::pthread_join(thread, nullptr);
  if (rc != 0) return err(std::error_code(rc, std::system_category()));
  return {};
}

// std::thread reports a failed start by throwing std::system_error; its code becomes the error
// result.
Result<std::thread, std::error_code> start_thread(std::string_view name, std::function<void()> body) {
  try {
    return std::thread([n = std::string(name), body = std::move(body)] {
      if (!n.empty()) set_current_thread_name(n);
      body();
    });
  } catch (const std::system_error& e) {
    return err(e.code());
  }
}

Result<void, std::error_code> start_detached_thread(std::string_view name, std::function<void()> body) {
  auto thread = start_thread(name, std::move(body));
  if (!thread) return err(thread.error());
  thread->detach();
  return {};
}

namespace {

// Guards the casts between handle_ and pthread_t in this file.
static_assert(std::is_same_v<pthread_t, unsigned long>, "a thread handle is kept as unsigned long");

struct NamedBody {
  std::string name;
  std::function<void()> body;
};

void* run_named_body(void* arg) {
  // Takes over the object that start_thread_with_stack released, so it is freed when the body
  // returns.
  std::unique_ptr<NamedBody> start(static_cast<NamedBody*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

// The source is left as not started, so its destructor does not detach the thread that moved away.
StackThread::StackThread(StackThread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is let go to run on by itself, not waited for.
    detach();
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

// Dropping the object without a join detaches the thread, where std::thread would end the process.
StackThread::~StackThread() { detach(); }

void StackThread::join() {
  if (!started_) return;
  // Cleared first: a handle may be used for one join or detach only, and the destructor still
  // calls detach.
  started_ = false;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void StackThread::detach() {
  if (!started_) return;
  started_ = false;
  ::pthread_detach(static_cast<pthread_t>(handle_));
}

Result<StackThread, std::error_code> start_thread_with_stack(std::string_view name, std::size_t stack_bytes,
                                                             std::function<void()> body) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return err(std::error_code(rc, std::system_category()));
  rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  auto start = std::make_unique<NamedBody>(NamedBody{std::string(name), std::move(body)});
  pthread_t thread{};
  // Ownership stays here until creation has succeeded, so each failure path frees the body.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, &run_named_body, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return err(std::error_code(rc, std::system_category()));
  start.release();  // the thread owns it now
  StackThread made;
  made.handle_ = static_cast<unsigned long>(thread);
  made.started_ = true;
  return made;
}

}  // namespace kestrune::platform
