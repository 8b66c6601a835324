#pragma once
// Child processes: a program started from an argument vector, each standard
// stream inherited, on the null device or a pipe; asked without waiting
// whether it has ended, waited for, killed. And the job that ties children to
// this process, so that they end with it, also when it crashes.
//
// Nothing is read by a shell: a program name without "/" is looked up on PATH
// by this process (absolute folders only), and a file the system cannot
// execute is a start error.
//
// On Linux every child leads a process group of its own; killing it is
// SIGKILL to that group. The job is one long-lived spawning thread: a child
// forked there carries PR_SET_PDEATHSIG(SIGKILL), which fires when the thread
// that forked it ends, so neither a pool thread that ends nor a crash of the
// process leaves a child behind. Children started outside a job carry no
// death signal unless they ask for one with the thread that starts them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/descriptor.hpp"
#include "platform/os_error.hpp"

namespace kestrune::platform {

enum class Stdio : std::uint8_t { Inherit, Null, Pipe };

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;  // after the program
  // The name the program sees as its own (argv[0]); empty: `program`.
  std::string arg0;
  Stdio input = Stdio::Inherit;
  Stdio output = Stdio::Inherit;
  Stdio error = Stdio::Inherit;
  // Start without a console window; programs have none here.
  bool no_window = false;
  // The whole environment, "NAME=value" each; none: this process's own.
  std::optional<std::vector<std::string>> env;
  // The working folder; empty: this process's own.
  std::string cwd;
  // The lead of a process group of its own; else a member of this process's
  // group, and killing it reaches it alone.
  bool own_group = true;
  // Outside a job: SIGKILL once the thread that started it ends, as a job's
  // child has with the job's thread.
  bool die_with_starting_thread = false;
  // The child side of a pseudo terminal (not owned): the child's standard
  // streams and its controlling terminal, in a session of its own (so it
  // leads its own group whatever own_group says). -1: none.
  int terminal = -1;
};

struct ExitStatus {
  std::optional<int> code;    // when it exited
  std::optional<int> signal;  // when a signal ended it
  bool success() const { return code && *code == 0; }
};

class Process {
 public:
  // Lets go of the child without ending it; one still running is reaped once
  // it ends, so none is left as a zombie.
  virtual ~Process() = default;
  virtual std::uint32_t id() const = 0;
  // Whether it has ended, without waiting; it stays waitable.
  virtual Result<bool, OsError> has_exited() = 0;
  // Blocks until it has ended; again after that, the same answer.
  virtual Result<ExitStatus, OsError> wait() = 0;
  // Ends it and its process group at once (never a polite signal). A child
  // that has already ended counts as success.
  virtual Result<void, OsError> kill() = 0;
};

// A started child: the process and the pipe ends its start made.
struct ChildRecord {
  std::unique_ptr<Process> process;
  OwnedFd input;   // the write end of its standard input
  OwnedFd output;  // the read end of its standard output
  OwnedFd error;   // the read end of its standard error
};

// Children that end when the job closes; the job closes with the process.
class ProcessJob {
 public:
  // Closing the job ends every child that is still in it.
  virtual ~ProcessJob() = default;
  // Starts a child that is in the job from its first instruction.
  virtual Result<ChildRecord, OsError> spawn(const SpawnSpec& spec) = 0;
  // Puts a started child into the job. On Linux only a child this job started
  // is in it (a death signal cannot be given afterwards): for any other the
  // answer is PermissionDenied.
  virtual Result<void, OsError> join(Process& child) = 0;
};

enum class JobStep : std::uint8_t {
  Create,  // the job itself (on Linux: its spawning thread)
  Policy,  // its kill-on-close policy
};

struct JobError {
  JobStep step = JobStep::Create;
  OsError error;
};

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  // Starts a child outside any job.
  virtual Result<ChildRecord, OsError> spawn(const SpawnSpec& spec) = 0;
  virtual Result<std::unique_ptr<ProcessJob>, JobError> create_job() = 0;
};

// The machine's own.
ChildProcesses& os_child_processes();

// Where a program named without "/" is started from: the first folder of
// `path` (PATH's value; none: the system's default folders) that holds it as
// a regular file this process may execute. Empty and relative entries are
// skipped: they would name the working folder, whatever that is. A name
// with "/" is answered unchanged.
Result<std::string, OsError> find_program(std::string_view program, std::optional<std::string_view> path);
// The same over this process's PATH.
Result<std::string, OsError> find_program(std::string_view program);

}  // namespace kestrune::platform
