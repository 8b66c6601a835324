/*
 * Runs an Xvfb process and learns its display number through a pipe whose write end is handed over
 * as -displayfd. The wait for that number is bounded by start_limit, and failures come back as
 * text. Once the Xvfb object exists it owns the process, so a later error return destroys it and
 * thereby stops the server.
 */
#include "common/testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::testing {
namespace {

constexpr const char* kServer = "/usr/bin/Xvfb";
constexpr auto kStopLimit = std::chrono::milliseconds(5000);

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
  // The server never outlives the test; it keeps the pipe's write end.
  Child child = Child::spawn(args, {}, "/dev/null", {fds[1]});
  ::close(fds[1]);
  if (!child.running()) {
    ::close(fds[0]);
    return err(std::string("Xvfb could not be started"));
  }
  std::unique_ptr<Xvfb> server(new Xvfb(std::move(child)));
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
    // A timeout is not handled here: the loop goes back to the top, where the spent deadline
    // closes the pipe and reports the error.
    if (n <= 0) continue;
    char c = 0;
    const ssize_t got = ::read(fds[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file. It can show up because the parent closed its own write end after the
    // spawn; with that still open, a dead server would look like a slow one until the deadline.
    if (got <= 0) {
      ::close(fds[0]);
      return err(std::string("Xvfb ended before it was ready"));
    }
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) return err(std::string("Xvfb reported no display number"));
  // The bytes "7\n" give the name ":7".
  server->display_ = ":" + number;
  return server;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() { server_.stop(kStopLimit); }

}  // namespace kestrune::testing
