#include "common/testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::testing {
namespace {

constexpr const char* kServer = "/usr/bin/Xvfb";
constexpr int kStopLimitMs = 5000;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits on the pidfd for the process to end; false at the bound.
bool wait_exit(int pidfd, int limit_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, limit_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

Result<std::unique_ptr<Xvfb>, std::string> Xvfb::start(const XvfbOptions& options) {
  if (::access(kServer, X_OK) != 0) return err(std::string("Xvfb is not installed (") + kServer + ")");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  std::vector<std::string> args = {
      kServer,
      "-displayfd",
      std::to_string(fds[1]),
      "-nolisten",
      "tcp",
      "-noreset",
      "-screen",
      "0",
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth)};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // The server never outlives the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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
  const int pidfd = open_pidfd(pid);
  std::unique_ptr<Xvfb> server(new Xvfb(pid, pidfd, ""));
  // The server writes its display number and a newline once it accepts clients.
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
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char c = 0;
    const ssize_t got = ::read(fds[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fds[0]);
      return err(std::string("Xvfb ended before it was ready"));
    }
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) return err(std::string("Xvfb reported no display number"));
  server->display_ = ":" + number;
  return server;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGTERM);
  if (pidfd_ >= 0 && !wait_exit(pidfd_, kStopLimitMs)) ::kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

}  // namespace kestrune::testing
