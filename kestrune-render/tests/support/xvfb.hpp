/*
 * Forks and executes Xvfb with the write end of a pipe, then reads the display number from the
 * other end until the line feed or the time limit. The object owns the child process: its
 * destructor asks it to end and waits for it, on the failure paths of start() too.
 */
#pragma once
// A private X server for one test: Xvfb on a display number it picks itself
// (-displayfd), waited for within a bound, stopped by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::testing {

struct XvfbOptions {
  int width = 1280;
  int height = 720;
  int depth = 24;
  std::chrono::milliseconds start_limit{20000};
};

class Xvfb {
 public:
  // The error is worded for a skip message.
  static Result<std::unique_ptr<Xvfb>, std::string> start(const XvfbOptions& options = {}) {
    static const char* const kServer = "/usr/bin/Xvfb";
    if (::access(kServer, X_OK) != 0) return err(std::string("Xvfb is not installed (") + kServer + ")");
    int fds[2];
    // Close-on-exec keeps the ends out of other programs; the child lifts it for the write end
    // alone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe failed"));
    std::vector<std::string> args = {kServer, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset",
                                     "-screen", "0",
                                     std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                         std::to_string(options.depth)};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change before execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return err(std::string("fork failed"));
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, no death signal would come; the changed
      // parent pid shows that case.
      if (::getppid() != parent) ::_exit(127);
      ::fcntl(fds[1], F_SETFD, 0);
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet >= 0) {
        ::dup2(quiet, 1);
        ::dup2(quiet, 2);
      }
      ::execv(kServer, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // Owned from here on, so each early return below stops and reaps the server.
    std::unique_ptr<Xvfb> server(new Xvfb(pid));
    // The server writes its display number and a line feed once it takes clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + options.start_limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(fds[0]);
        return err(std::string("Xvfb did not become ready in time"));
      }
      pollfd p{fds[0], POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      // A timeout or a signal leads back to the top, where the time left is worked out afresh.
      if (n <= 0) continue;
      char c = 0;
      const ssize_t got = ::read(fds[0], &c, 1);
      if (got < 0 && errno == EINTR) continue;
      // The parent has closed its own write end, so a server that exits shows up as end of file.
      if (got <= 0) {
        ::close(fds[0]);
        return err(std::string("Xvfb ended before it was ready"));
      }
      // The bytes "99\n" give the display name ":99".
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    server->display_ = ":" + number;
    return server;
  }

  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Repeated only when a signal interrupts the wait; reaping leaves no zombie behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display_name() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace kestrune::testing
