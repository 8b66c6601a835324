/*
 * Spawns a program with its standard output on a pipe and follows it under deadlines. The
 * constructor sets the process id and the pipe together or leaves both at -1, which the other
 * methods take as nothing to do. Reading a line and waiting for the exit share the pipe and one
 * buffer, so output that arrives during the wait can still be read as lines afterwards. The
 * destructor kills and reaps a child that still runs.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace kestrune::tools::account_standin::testing {

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& stderr_file) {
  int pipe_fds[2];
  // Both ends close on exec, but the copy made for standard output does not inherit that flag, so
  // the child keeps just this one.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must not change until the spawn is done.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next in either case; while it stayed open, the pipe would
  // never report its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  out_ = pipe_fds[0];
}

Child::~Child() {
  if (pid_ > 0) wait(std::chrono::milliseconds(0));
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Child::line(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    // The buffer comes first, so lines already received are handed out even after the pipe has
    // closed or the time is up. A last piece without a newline is not returned.
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    // A time-out or an interrupted poll goes round again, and the deadline check above decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

std::optional<int> Child::wait(std::chrono::milliseconds within) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // The id is forgotten once reaped, so that no later signal can hit a process that got the
      // same number.
      pid_ = -1;
      return std::nullopt;
    }
    // The child's exit shows on its pipe first; wait there instead of spinning.
    if (out_ >= 0) {
      pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
      ::poll(&p, 1, 20);
      if (p.revents & (POLLHUP | POLLIN)) {
        // Emptying the pipe also keeps a talkative child from blocking on a full one and never
        // exiting.
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) buffered_.append(buf, static_cast<std::size_t>(n));
        if (n == 0) {
          ::close(out_);
          out_ = -1;
        }
      }
    } else {
      // The output can end before the process does; with no pipe to wait on, short sleeps take
      // over.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrune::tools::account_standin::testing
