#pragma once
// A program a test runs beside itself (a sound server, a player, a
// stand-in): started from an argument vector with extra environment, its
// output in a file (or its standard output read line by line through a
// pipe), and tied to the test process so a crashed test leaves nothing
// behind. Ending it waits on its exit, bounded, then kills it.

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
      : pid_(std::exchange(o.pid_, -1)),
        pidfd_(std::exchange(o.pidfd_, -1)),
        status_(std::exchange(o.status_, {})),
        out_(std::exchange(o.out_, -1)),
        in_(std::exchange(o.in_, -1)),
        buffered_(std::move(o.buffered_)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      close_out();
      close_input();
      pid_ = std::exchange(o.pid_, -1);
      pidfd_ = std::exchange(o.pidfd_, -1);
      status_ = std::exchange(o.status_, {});
      out_ = std::exchange(o.out_, -1);
      in_ = std::exchange(o.in_, -1);
      buffered_ = std::move(o.buffered_);
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    stop();
    close_out();
    close_input();
  }

  // `env` entries are "NAME=value" (set) or "NAME" (removed). Output and
  // errors go to `log` (appended). `inherit` are descriptors the program
  // keeps (every other one is close-on-exec). Not running when the start failed.
  static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& log, const std::vector<int>& inherit = {}) {
    return start(argv, env, log, inherit, false);
  }

  // The same, with standard output to this process for read_line(); only
  // the errors go to `log`.
  static Child spawn_reading(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& log) {
    return start(argv, env, log, {}, true);
  }

  // The same, with standard input from this process too (write_input,
  // close_input).
  static Child spawn_talking(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& log) {
    return start(argv, env, log, {}, true, true);
  }

  // Writes all of `text` to the standard input of spawn_talking; false when
  // it is closed or the child has gone.
  bool write_input(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return in_ >= 0;
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Becomes readable when the child exits (-1 when the kernel has no pidfd).
  int exit_fd() const { return pidfd_; }
  // The wait status (for WIFEXITED, WEXITSTATUS, WIFSIGNALED...) once the
  // child has been reaped; none before.
  std::optional<int> wait_status() const { return status_; }
  // From the wait status: the exit code, or -1 when a signal ended it.
  std::optional<int> exit_code() const {
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  // The next line of the standard output of spawn_reading, without its
  // newline, waiting at most `limit`; none at the end of the output (after
  // the lines that are left) or when the limit passes.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_out();
        continue;
      }
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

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
    // Once: the group holds the child when it leads one, and a second
    // SIGTERM could land after the program put the default action back on
    // its way out, ending it by the signal instead of its own exit.
    if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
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
  static Child start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& log, const std::vector<int>& inherit, bool read_output,
                     bool write_input = false) {
    Child c;
    if (argv.empty()) return c;
    int pipe_fds[2] = {-1, -1};
    if (read_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return c;
    int in_fds[2] = {-1, -1};
    if (write_input && ::pipe2(in_fds, O_CLOEXEC) != 0) {
      if (read_output) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
      }
      return c;
    }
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
    if (pid < 0) {
      if (read_output) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
      }
      if (write_input) {
        ::close(in_fds[0]);
        ::close(in_fds[1]);
      }
      return c;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (read_output) {
        ::dup2(pipe_fds[1], 1);
      } else if (out >= 0) {
        ::dup2(out, 1);
      }
      if (out >= 0) ::dup2(out, 2);
      const int in = write_input ? in_fds[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in >= 0) ::dup2(in, 0);
      for (int fd : inherit) ::fcntl(fd, F_SETFD, 0);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    c.pid_ = pid;
    c.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (read_output) {
      ::close(pipe_fds[1]);
      c.out_ = pipe_fds[0];
    }
    if (write_input) {
      ::close(in_fds[0]);
      c.in_ = in_fds[1];
    }
    return c;
  }


  void close_pidfd() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }

  void close_out() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  int out_ = -1;  // the read end of the standard output pipe
  int in_ = -1;   // the write end of the standard input pipe
  std::string buffered_;
};

}  // namespace kestrune::testing
