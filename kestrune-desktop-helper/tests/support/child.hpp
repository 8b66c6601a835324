#pragma once
// Real child processes for the trust and pipe tests: an argument vector, an
// exact environment, optionally another account; standard input held open
// until the test closes it, standard output read line by line. Every wait is
// bounded; a child still running at the end is killed.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::desktop_helper::testing {

inline constexpr int kChildWaitMs = 20000;

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::optional<uid_t> uid = std::nullopt) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_input();
    if (out_ >= 0) ::close(out_);
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // One line of output without its line feed; empty at the end or after the bound.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (wait_readable() && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Everything until the child closes its output.
  std::string read_all() {
    std::string all;
    char buf[512];
    ssize_t n = 0;
    while (wait_readable() && (n = ::read(out_, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  // Ends the child now; its output then reaches its end.
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The exit code (-1 when killed by a signal); kills the child after the bound.
  int wait() {
    close_input();
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, kChildWaitMs) == 0) ::kill(pid_, SIGKILL);
      ::close(pidfd);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool wait_readable() {
    pollfd p{out_, POLLIN, 0};
    return ::poll(&p, 1, kChildWaitMs) > 0;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// A fresh folder under /tmp (socket paths must stay short), root's 0700,
// removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kr-dh-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kestrune::desktop_helper::testing
