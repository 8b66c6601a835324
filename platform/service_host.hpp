#pragma once
// What the desktop helper service and its workers need of the system beyond
// pipes and process checks: child processes in a group of their own that die
// with their parent, the end of any process as something to wait on, a
// manual-reset event that another process can set, and the stop signal.
//
// On Linux a job is a process group whose members carry
// PR_SET_PDEATHSIG(SIGKILL); closing it is SIGKILL to the group. An event is
// a FIFO: setting it writes one byte that is never read. A process end is a
// pidfd.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/os_error.hpp"

namespace kestrune::platform::service_host {

// Something a thread can block on until it is signalled.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual int wait_handle() const = 0;
};

// The first of `items` that is signalled, waiting at most `limit` (for ever
// without one); nothing when the time passed.
Result<std::optional<std::size_t>, OsError> wait_any(std::span<Waitable* const> items,
                                                     std::optional<std::chrono::nanoseconds> limit);
bool is_signalled(Waitable& item);

// The end of a process that is not necessarily ours.
class ProcessEnd : public Waitable {
 public:
  virtual std::uint32_t pid() const = 0;
  bool ended() { return is_signalled(*this); }
};
Result<std::unique_ptr<ProcessEnd>, OsError> watch_process(std::uint32_t pid);

// The reading end of a child's standard output (Launch::pipe_output):
// signalled while bytes wait and once the child has closed it.
class OutputEnd : public Waitable {
 public:
  // What waits, without blocking: empty when nothing does, none once the
  // writing end is closed and everything was read.
  virtual std::optional<std::string> read_available() = 0;
};

// A started child. Dropping it does not end it; kill_group does.
class Child : public ProcessEnd {
 public:
  // Its standard output with Launch::pipe_output, else none.
  virtual OutputEnd* output() = 0;
  // Collects the exit once the child has ended; its code, or -1 after a signal.
  virtual std::optional<int> try_reap() = 0;
  // SIGKILL to its process group (the job closed).
  virtual void kill_group() = 0;
};

struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name, each passed as it is
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::filesystem::path cwd;
  // A process group of its own (else the caller's). Either way SIGKILL
  // reaches it when the thread that started it ends.
  bool own_group = true;
  // Standard streams on /dev/null (else inherited).
  bool null_streams = true;
  // Standard output on a pipe read through Child::output, whatever the above.
  bool pipe_output = false;
};
// The argument vector reaches the program unchanged: no shell, nothing joined.
Result<std::unique_ptr<Child>, OsError> launch(const Launch& spec);

// Runs a program to its end (standard input on /dev/null) and takes its
// standard output and the first 64 KiB of its errors.
struct Finished {
  int exit_code = 0;  // -1 after a signal
  std::string out;
  std::string errors;
};
Result<Finished, OsError> run_to_end(const Launch& spec);

// A manual-reset event another process may set.
class Event : public Waitable {
 public:
  virtual Result<void, OsError> set() = 0;
};
struct CreatedEvent {
  std::unique_ptr<Event> event;
  bool existed = false;  // the name was taken already (the event is then that one)
};
Result<CreatedEvent, OsError> create_event(const std::filesystem::path& path);
Result<std::unique_ptr<Event>, OsError> open_event(const std::filesystem::path& path);

// The process environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// The running executable's path.
Result<std::filesystem::path, OsError> current_executable();

// SIGTERM (and SIGINT) raise a flag instead of ending the process; from the
// first call on.
void catch_stop_signals();
bool stop_signalled();
// Tests raise it as a service manager would.
void raise_stop_signal();

// True when a service manager started this process and listens for its state.
bool under_service_manager();
// One state report to the service manager ("READY=1", "STOPPING=1",
// "ERRNO=1066"); nothing without one.
void notify_service_manager(const std::string& state);

}  // namespace kestrune::platform::service_host
