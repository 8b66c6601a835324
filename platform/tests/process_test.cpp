// Real children: sh, sleep, cat, ls started through the seam; each wait is
// bounded by a pidfd poll or the child's own end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/testing/proc.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/sim/process.hpp"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

// Collects output until the end of the stream; a read error ends it the same way, with what has
// arrived so far. The end comes only when every copy of the write end is closed, so a grandchild
// that inherited the pipe keeps this waiting.
std::string read_all(OwnedFd& fd) {
  std::string out;
  std::uint8_t buf[4096];
  while (true) {
    auto n = read_some(fd, buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// An ended child that is not reaped still has an entry, with state 'Z'; nullopt means there is no
// entry to read.
std::optional<char> proc_state(pid_t pid) {
  auto s = testing::proc_stat(pid);
  if (!s) return std::nullopt;
  return s->state;
}

// Finds one "Name:<blanks>value" line of /proc/<pid>/status and returns the value, or an empty
// string if the field is missing. The colon is part of the match, so "Sig" does not find "SigIgn".
std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

SpawnSpec spec(std::string program, std::vector<std::string> args = {}) {
  SpawnSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

class ProcessTest : public ::testing::Test {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a failed creation is recorded
  // with EXPECT and comes back as null.
  std::unique_ptr<ProcessJob> job() {
    auto j = os_child_processes().create_job();
    EXPECT_TRUE(j.ok());
    return j ? std::move(j).value() : nullptr;
  }
};

TEST_F(ProcessTest, PipesCarryOutputErrorsAndInputAndTheExitCodeComesBack) {
  auto j = job();
  // Each step runs once through the job and once directly, since both ways of starting owe the
  // caller the same behaviour.
  for (bool in_job : {true, false}) {
    SCOPED_TRACE(in_job);
    auto s = spec("sh", {"-c", "read line; echo \"out:$line\"; echo err >&2; exit 3"});
    s.input = s.output = s.error = Stdio::Pipe;
    auto child = in_job ? j->spawn(s) : os_child_processes().spawn(s);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    ASSERT_TRUE(write_all(child->input, as_bytes("hello\n")).ok());
    child->input.reset();
    // Reading one pipe to its end before the other works because the child writes only a few bytes
    // to each. With more than a pipe holds on stderr, the child would block while this waits on
    // stdout.
    EXPECT_EQ(read_all(child->output), "out:hello\n");
    EXPECT_EQ(read_all(child->error), "err\n");
    auto status = child->process->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 3);
    EXPECT_FALSE(status->signal);
  }
}

TEST_F(ProcessTest, NullDevicesAndNoShellReadingTheArguments) {
  auto j = job();
  // The second "sh" becomes $0, so "$@" begins at $HOME, and printf repeats its format for each
  // argument. Had a shell in between read the arguments, $HOME and `id` would come back expanded.
  // cat then meets the end of the null input at once and adds nothing.
  auto s = spec("sh", {"-c", "printf '%s|' \"$@\"; cat; printf x >&2", "sh", "$HOME", "a b", ";", "`id`"});
  s.input = Stdio::Null;
  s.output = Stdio::Pipe;
  s.error = Stdio::Null;
  auto child = j->spawn(s);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->input.valid());
  EXPECT_FALSE(child->error.valid());
  EXPECT_EQ(read_all(child->output), "$HOME|a b|;|`id`|");
  EXPECT_TRUE(child->process->wait()->success());
}

TEST_F(ProcessTest, AFailedExecIsAStartErrorWithTheSystemsText) {
  const auto dir = std::filesystem::path(KESTRUNE_BINARY_DIR) / "test-scratch" / "platform-process";
  std::filesystem::create_directories(dir);
  const auto not_a_program = dir / "not-a-program";
  // The temporary stream closes at the end of the statement. That matters here: exec of a file
  // still open for writing fails with ETXTBSY, not ENOEXEC.
  std::ofstream(not_a_program) << "no interpreter line here\n";
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);
  const auto not_executable = dir / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // With no execute bit set for anyone, exec answers EACCES even to root.
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    std::string program;
    int code;
  };
  auto j = job();
  // The text file without an interpreter line must give ENOEXEC. execvp would hand such a file to
  // a shell instead, and the start would look like a success.
  for (const auto& c : {Case{"kestrune-no-such-program", ENOENT}, Case{"/nonexistent/dir/prog", ENOENT},
                        Case{not_a_program.string(), ENOEXEC}, Case{not_executable.string(), EACCES},
                        Case{"", ENOENT}}) {
    SCOPED_TRACE(c.program);
    for (bool in_job : {true, false}) {
      auto child = in_job ? j->spawn(spec(c.program)) : os_child_processes().spawn(spec(c.program));
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error().code, c.code);
      EXPECT_EQ(child.error().message, OsError::from_code(c.code).message);
    }
  }
}

TEST_F(ProcessTest, ExitedIsAskedWithoutWaitingAndKillEndsTheWholeGroup) {
  auto j = job();
  // The shell starts a grandchild and prints its pid; both are in the child's group.
  auto s = spec("sh", {"-c", "sleep 1000 & echo $!; wait"});
  s.output = Stdio::Pipe;
  auto child = j->spawn(s);
  ASSERT_TRUE(child.ok());
  std::string line;
  // Read byte by byte up to the newline: the sleeping grandchild holds the pipe open, so read_all
  // would not return here.
  char ch;
  while (::read(child->output.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t grandchild = std::stoi(line);
  // The group's id is the child's pid, so the child leads a group of its own, and a signal to that
  // group also reaches the sleep.
  EXPECT_EQ(::getpgid(grandchild), static_cast<pid_t>(child->process->id()));

  EXPECT_EQ(child->process->has_exited().value(), false);
  ASSERT_TRUE(child->process->kill().ok());
  EXPECT_TRUE(testing::ends_within(grandchild, 2000ms));
  // Ended but not reaped yet: the answer, and the kill, stay good.
  while (!child->process->has_exited().value()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(child->process->kill().ok());
  auto status = child->process->wait();
  EXPECT_EQ(status->signal, SIGKILL);
  // After wait() the pid may belong to another process. A further kill still answers ok, and a
  // second wait repeats the status already collected.
  EXPECT_TRUE(child->process->kill().ok());
  EXPECT_EQ(child->process->wait()->signal, SIGKILL);
}

TEST_F(ProcessTest, AChildStartsWithDefaultSignalsAnEmptyMaskAndOnlyItsStandardDescriptors) {
  // An ignored signal stays ignored across exec, unlike a handler, which is reset. Without a reset
  // in the child, SIGPIPE (13) would show in SigIgn as bit 12, 0x1000.
  ignore_sigpipe();
  // A descriptor of ours that is not close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto j = job();
  for (bool in_job : {true, false}) {
    SCOPED_TRACE(in_job);
    // cat is started without a shell, so /proc/self is the very process that was started.
    auto s = spec("cat", {"/proc/self/status"});
    s.output = Stdio::Pipe;
    auto child = in_job ? j->spawn(s) : os_child_processes().spawn(s);
    ASSERT_TRUE(child.ok());
    const auto status = read_all(child->output);
    EXPECT_EQ(status_field(status, "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
    (void)child->process->wait();

    // ls prints one name per line into a pipe, sorted. An inherited descriptor would add a line to
    // the four expected.
    auto l = spec("ls", {"/proc/self/fd"});
    l.output = Stdio::Pipe;
    auto lister = in_job ? j->spawn(l) : os_child_processes().spawn(l);
    ASSERT_TRUE(lister.ok());
    // ls's own listing descriptor is the 3.
    EXPECT_EQ(read_all(lister->output), "0\n1\n2\n3\n");
    (void)lister->process->wait();
  }
  ::close(leaked);
}

TEST_F(ProcessTest, AJobChildOutlivesTheThreadThatAskedAndEndsWhenTheJobCloses) {
  auto j = job();
  std::optional<ChildRecord> child;
  // On Linux a parent-death signal follows the thread that forked, not the whole process. If the
  // job forked on the asking thread, the child would die as soon as this thread ends. The join()
  // also makes it sound to read the record afterwards.
  std::thread([&] {
    auto c = j->spawn(spec("sleep", {"1000"}));
    ASSERT_TRUE(c.ok());
    child = std::move(c).value();
  }).join();
  // The ASSERT inside the lambda leaves only the lambda, so the test checks again here before it
  // uses the record.
  ASSERT_TRUE(child);
  const auto pid = static_cast<pid_t>(child->process->id());
  // Joining a child that the job itself started is accepted and changes nothing that is checked
  // below.
  EXPECT_TRUE(j->join(*child->process).ok());
  // The thread that asked has ended; the child must not have gone with it.
  EXPECT_FALSE(testing::ends_within(pid, 300ms));
  EXPECT_EQ(child->process->has_exited().value(), false);
  j.reset();
  EXPECT_TRUE(testing::ends_within(pid, 2000ms));
  // The child's record outlives the job and still gives the status.
  EXPECT_EQ(child->process->wait()->signal, SIGKILL);
}

TEST_F(ProcessTest, ClosingAJobEndsTheGroupsOfItsChildren) {
  auto j = job();
  auto s = spec("sh", {"-c", "sleep 1000 & echo $!; wait"});
  s.output = Stdio::Pipe;
  auto child = j->spawn(s);
  ASSERT_TRUE(child.ok());
  std::string line;
  char ch;
  while (::read(child->output.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t grandchild = std::stoi(line);
  // One more child let go of while it runs: the job reaps it.
  auto loose = j->spawn(spec("sleep", {"1000"}));
  ASSERT_TRUE(loose.ok());
  const auto loose_pid = static_cast<pid_t>(loose->process->id());
  // Letting go of the handle does not end the child; from here on only the job can reap it.
  loose->process.reset();
  j.reset();
  EXPECT_TRUE(testing::ends_within(grandchild, 2000ms));
  EXPECT_EQ(child->process->wait()->signal, SIGKILL);
  // There must be no entry at all, not even a zombie: closing the job has to reap the child whose
  // handle is gone.
  EXPECT_FALSE(proc_state(loose_pid));
}

TEST_F(ProcessTest, ManyThreadsStartThroughOneJobAtOnce) {
  auto j = job();
  std::vector<std::thread> threads;
  std::atomic<int> exited_ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Neighbouring starts get different exit codes, 0 to 2, so a status handed to the wrong
        // caller shows up. With 8 threads of 10 starts each, all of them right, the count is 80; a
        // failed start leaves it short.
        auto child = j->spawn(spec("sh", {"-c", "exit " + std::to_string((t + i) % 3)}));
        if (!child) continue;
        if (child->process->wait()->code == (t + i) % 3) ++exited_ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(exited_ok.load(), 80);
}

TEST_F(ProcessTest, OnlyAChildTheJobStartedIsInIt) {
  auto j = job();
  auto other = job();
  auto outside = os_child_processes().spawn(spec("true"));
  ASSERT_TRUE(outside.ok());
  // This child may already have ended, but that does not matter: the refusal depends on who
  // started it.
  EXPECT_EQ(j->join(*outside->process).error().kind, OsErrorKind::PermissionDenied);
  auto theirs = other->spawn(spec("true"));
  ASSERT_TRUE(theirs.ok());
  EXPECT_FALSE(j->join(*theirs->process).ok());
  (void)outside->process->wait();
  (void)theirs->process->wait();
}

TEST_F(ProcessTest, AChildLetGoOfWhileRunningIsReapedWhenItEnds) {
  auto j = job();
  for (bool in_job : {true, false}) {
    SCOPED_TRACE(in_job);
    // The shell stays in read until its input closes, so the test decides when it ends.
    auto s = spec("sh", {"-c", "read line"});
    s.input = Stdio::Pipe;
    auto child = in_job ? j->spawn(s) : os_child_processes().spawn(s);
    ASSERT_TRUE(child.ok());
    const auto pid = static_cast<pid_t>(child->process->id());
    child->process.reset();
    // A pid that has no entry counts as '?' and passes too; only a zombie fails here.
    EXPECT_EQ(proc_state(pid).value_or('?') == 'Z', false);
    // End of input makes read fail, and the shell ends with nobody holding its handle.
    child->input.reset();
    ASSERT_TRUE(testing::ends_within(pid, 2000ms));
    if (!in_job) {
      // Outside a job the next start or release looks again.
      auto next = os_child_processes().spawn(spec("true"));
      ASSERT_TRUE(next.ok());
      (void)next->process->wait();
    }
    EXPECT_TRUE(testing::reaped_within(pid, 2000ms)) << "state " << proc_state(pid).value_or('-');
  }
}

// A whole environment of the caller's choosing, a working folder, this
// process's group when asked, and a death signal tied to the starting thread.
TEST_F(ProcessTest, EnvironmentFolderGroupAndTheStartingThreadsDeathSignal) {
  // The first fields of /proc/<pid>/stat are pid, name, state, parent and group, so four are
  // skipped and the fifth is kept.
  auto s = spec("/bin/sh", {"-c", "echo \"$ONLY|$HOME|$(pwd)\"; read -r _ _ _ _ group _ < /proc/$$/stat; echo $group"});
  // The list replaces the whole environment instead of adding to it, which is why $HOME prints as
  // nothing between the two bars.
  s.env = std::vector<std::string>{"ONLY=a b \"c\""};
  s.cwd = "/proc";
  s.own_group = false;
  s.output = Stdio::Pipe;
  auto child = os_child_processes().spawn(s);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(child->output), "a b \"c\"||/proc\n" + std::to_string(::getpgrp()) + "\n");
  EXPECT_TRUE(child->process->wait()->success());

  auto missing = spec("/bin/true");
  missing.cwd = "/nonexistent-folder";
  // The program itself exists; a missing working folder is reported as a start error of its own.
  EXPECT_EQ(os_child_processes().spawn(missing).error().kind, OsErrorKind::NotFound);

  std::optional<ChildRecord> tied;
  std::thread([&] {
    auto t = spec("sleep", {"1000"});
    // The reverse of a job's child: this one is meant to go when the thread that started it ends.
    t.die_with_starting_thread = true;
    auto c = os_child_processes().spawn(t);
    ASSERT_TRUE(c.ok());
    tied = std::move(c).value();
  }).join();
  ASSERT_TRUE(tied);
  // On failure the child is killed first, as otherwise the wait() below would last as long as the
  // sleep.
  if (!testing::ends_within(static_cast<pid_t>(tied->process->id()), 2000ms)) {
    (void)tied->process->kill();
    ADD_FAILURE() << "the child outlived the thread that started it";
  }
  EXPECT_EQ(tied->process->wait()->signal, SIGKILL);
}

// A program named without a folder is looked for in PATH's absolute folders
// only: an empty or relative entry would name whatever folder the process
// works in, and a program planted there must never run.
TEST_F(ProcessTest, PathLookupSkipsEmptyAndRelativeEntries) {
  const auto root = std::filesystem::temp_directory_path() / ("kestrune-path-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const auto planted = root / "work";
  const auto tools = root / "tools";
  std::filesystem::create_directories(planted / "bin");
  std::filesystem::create_directories(tools);
  // Each copy prints the name of its own folder, so the output tells which one ran: work, bin or
  // tools.
  for (const auto& dir : {planted, planted / "bin", tools}) {
    std::ofstream(dir / "ffmpeg") << "#!/bin/sh\necho " << dir.filename().string() << "\n";
    std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
  }
  const std::string t = tools.string();
  // None of these names a folder the program is in but the working one.
  const char* const nowhere[] = {"", ":", ".", "bin", "./bin:.:", "/nonexistent::", "::/nonexistent"};
  const auto cwd = std::filesystem::current_path();
  // From here "", "." and "bin" would all lead to a planted copy if the lookup used them.
  std::filesystem::current_path(planted);
  for (const char* path : nowhere) {
    EXPECT_FALSE(find_program("ffmpeg", std::string_view(path)).ok()) << "PATH=\"" << path << "\"";
  }
  for (const std::string& path : {":" + t, ".:" + t, t + ":.", "bin:" + t + "/", t}) {
    auto found = find_program("ffmpeg", std::string_view(path));
    EXPECT_TRUE(found.ok() && std::filesystem::path(*found).parent_path() == tools) << "PATH=\"" << path << "\"";
  }
  // A name with a folder is used as given.
  EXPECT_EQ(*find_program("./ffmpeg", std::string_view("")), "./ffmpeg");

  // And a start through the seam: the working folder's program is not run.
  const char* saved = std::getenv("PATH");
  // Copied at once, since the pointer from getenv may not stay valid after setenv.
  const std::string old = saved ? saved : "";
  ::setenv("PATH", ".:bin::", 1);
  // This result and the next are checked only after PATH and the working folder are restored, so a
  // fatal check cannot leave them changed for later tests.
  auto started = os_child_processes().spawn(spec("ffmpeg"));
  ::setenv("PATH", (":" + t).c_str(), 1);
  auto from_tools = os_child_processes().spawn([] {
    SpawnSpec s = spec("ffmpeg");
    s.output = Stdio::Pipe;
    return s;
  }());
  if (saved) {
    ::setenv("PATH", old.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(started.ok());
  ASSERT_TRUE(from_tools.ok()) << from_tools.error().to_string();
  EXPECT_EQ(read_all(from_tools->output), "tools\n");
  (void)from_tools->process->wait();
  std::filesystem::remove_all(root);
}

TEST(SimProcessTest, StepsFailAsToldAndAClosedJobEndsItsChildren) {
  sim::SimChildProcesses sim;
  // An injected failure stays in force until it is cleared with nullopt, so each one is taken back
  // before the next step.
  sim.fail_job_creation(OsError::from_code(os_code::kPermissionDenied));
  auto no_job = sim.create_job();
  ASSERT_FALSE(no_job.ok());
  EXPECT_EQ(no_job.error().step, JobStep::Create);
  sim.fail_job_creation(std::nullopt);
  sim.fail_job_policy(OsError::from_code(os_code::kInvalidArgument));
  EXPECT_EQ(sim.create_job().error().step, JobStep::Policy);
  sim.fail_job_policy(std::nullopt);

  auto job = sim.create_job();
  ASSERT_TRUE(job.ok());
  auto s = spec("ffmpeg");
  s.error = Stdio::Pipe;
  auto inside = (*job)->spawn(s);
  auto outside = sim.spawn(spec("ffmpeg"));
  ASSERT_TRUE(inside.ok() && outside.ok());
  EXPECT_TRUE(sim.in_job(inside->process->id()));
  EXPECT_FALSE(sim.in_job(outside->process->id()));
  sim.fail_join(OsError::from_code(os_code::kPermissionDenied));
  EXPECT_FALSE((*job)->join(*outside->process).ok());
  sim.fail_join(std::nullopt);
  // Unlike the system's job above, the simulated one takes in a child that was started outside it.
  EXPECT_TRUE((*job)->join(*outside->process).ok());

  sim.fail_kill(OsError::from_code(os_code::kPermissionDenied));
  EXPECT_FALSE(outside->process->kill().ok());
  // A kill that failed must leave the child running.
  EXPECT_FALSE(outside->process->has_exited().value());
  sim.fail_kill(std::nullopt);

  // The test takes the child's side of the pipes and writes as the child would. The line stays
  // readable after the job has closed.
  auto ends = sim.take_ends(inside->process->id());
  ASSERT_TRUE(write_all(ends.error, as_bytes("line\n")).ok());
  ends.error.reset();
  job->reset();
  // Both are in the job now: closing it ended them, and with them their pipes.
  EXPECT_EQ(inside->process->wait()->signal, 9);
  EXPECT_EQ(outside->process->wait()->signal, 9);
  EXPECT_EQ(read_all(inside->error), "line\n");
  EXPECT_EQ(sim.running_count(), 0u);

  sim.fail_spawn(OsError::from_code(os_code::kNotFound));
  EXPECT_EQ(sim.spawn(spec("x")).error().kind, OsErrorKind::NotFound);
}

}  // namespace
}  // namespace kestrune::platform
