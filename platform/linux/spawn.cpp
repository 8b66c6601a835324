/*
 * Starts other programs, waits for them or lets them go, and can replace this process with a fresh
 * copy of itself. Both ways of starting resolve the program's file first and give the child this
 * process's environment. Failures come back as text that names the program or the failing call.
 */
#include "platform/spawn.hpp"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"

extern char** environ;

namespace kestrune::platform::spawn {

namespace {

// The pointers borrow from the strings of argv, which must outlive the result and stay unchanged.
// The closing null is what ends the list for exec.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The program's file, looked up as every child's is (never in the working folder).
Result<std::string, std::string> program_file(const std::string& program) {
  auto found = find_program(program);
  if (!found) return Err(program + ": " + found.error().to_string());
  return std::move(found).value();
}

Result<pid_t, std::string> start(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err(std::string("no program given"));
  auto file = program_file(argv[0]);
  if (!file) return Err(file.error());
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, file->c_str(), nullptr, nullptr, args.data(), environ);
  // posix_spawn returns its error number, so errno is not consulted here.
  if (rc != 0) return Err(argv[0] + ": " + strerror(rc));
  return pid;
}

}  // namespace

Result<int, std::string> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = start(argv);
  if (!pid) return Err(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(std::string("waitpid: ") + strerror(errno));
  }
  // A program ended by a signal has no exit code and yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<void, std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err(std::string("no program given"));
  auto file = program_file(argv[0]);
  if (!file) return Err(file.error());
  // A middle process that exits at once hands the program to init.
  auto args = c_argv(argv);
  pid_t middle = fork();
  if (middle < 0) return Err(std::string("fork: ") + strerror(errno));
  if (middle == 0) {
    pid_t pid = -1;
    int rc = posix_spawn(&pid, file->c_str(), nullptr, nullptr, args.data(), environ);
    // _exit leaves out the exit handlers and stdio buffers copied from the parent. The code is the
    // middle process's one message back: 0 for started, otherwise 127.
    _exit(rc == 0 ? 0 : 127);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return Err(std::string("waitpid: ") + strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Err(argv[0] + ": could not be started");
  return {};
}

std::optional<std::string> own_executable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without saying so, hence a completely filled buffer counts as
  // failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string exec_self(const std::vector<std::string>& args) {
  auto a = c_argv(args);
  // Returns only on failure, so reaching the next line means errno holds the reason.
  execv("/proc/self/exe", a.data());
  return std::string("exec: ") + strerror(errno);
}

}  // namespace kestrune::platform::spawn
