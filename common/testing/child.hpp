#pragma once
// A program a test runs beside itself (a sound server, a player): started
// from an argument vector with extra environment, its output in a file, and
// tied to the test process so a crashed test leaves nothing behind. Ending
// it waits on its exit, bounded, then kills it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), status_(std::exchange(o.status_, {})) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
      pidfd_ = std::exchange(o.pidfd_, -1);
      status_ = std::exchange(o.status_, {});
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // `env` entries are "NAME=value" (set) or "NAME" (removed). Output and
  // errors go to `log` (appended). `inherit` are descriptors the program
  // keeps (every other one is close-on-exec). Not running when the start failed.
  static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& log, const std::vector<int>& inherit = {}) {
    Child c;
    if (argv.empty()) return c;
    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls may run, other threads of the test may hold locks.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& o : env) replaced = replaced || o.substr(0, o.find('=')) == name;
      if (!replaced) environment.push_back(entry);
    }
    for (const auto& o : env) {
      if (o.find('=') != std::string::npos) environment.push_back(o);
    }
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return c;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in >= 0) ::dup2(in, 0);
      for (int fd : inherit) ::fcntl(fd, F_SETFD, 0);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    c.pid_ = pid;
    c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return c;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Becomes readable when the child exits (-1 when the kernel has no pidfd).
  int exit_fd() const { return pidfd_; }
  // The wait status (for WIFEXITED, WEXITSTATUS, WIFSIGNALED...) once the
  // child has been reaped; none before.
  std::optional<int> wait_status() const { return status_; }

  // Waits for the exit at most `limit`; true when it has exited (and is reaped).
  bool wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int n;
      while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
      }
      if (n <= 0) return false;
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return false;
    status_ = status;
    close_pidfd();
    pid_ = -1;
    return true;
  }

  // SIGTERM to its process group, up to `grace` for it to end, then SIGKILL.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
      close_pidfd();
      pid_ = -1;
    }
  }

 private:
  void close_pidfd() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

}  // namespace kestrune::testing
