#pragma once
// A forked child in a network namespace of its own, for tests that need
// addresses beyond loopback: it runs a body that reports key=value lines
// back through a pipe (the child makes only plain calls, no assertions).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/testing/thread_netns.hpp"

extern char** environ;

namespace kestrune::core::connection::testing {

using Say = std::function<void(const std::string& key, const std::string& value)>;

inline bool run_ip(std::initializer_list<const char*> args) { return kestrune::testing::netns_run_ip(args); }

struct ChildReport {
  std::optional<std::string> skip;
  std::map<std::string, std::string> values;
  std::string get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "<missing>" : it->second;
  }
};

// Forks a child that enters a network namespace of its own and runs `body`,
// which reports key=value lines; waits at most 20 s for it.
inline ChildReport in_own_netns(const std::function<void(const Say&)>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    const int out = fds[1];
    const Say say = [out](const std::string& key, const std::string& value) {
      const std::string line = key + "=" + value + "\n";
      std::size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = write(out, line.data() + done, line.size() - done);
        if (n <= 0) _exit(3);
        done += static_cast<std::size_t>(n);
      }
    };
    if (unshare(CLONE_NEWNET) != 0) {
      say("skip", std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
      _exit(0);
    }
    body(say);
    _exit(0);
  }
  close(fds[1]);
  std::string data;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool eof = false;
  while (!eof && std::chrono::steady_clock::now() < until) {
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      eof = true;
    } else {
      data.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fds[0]);
  if (!eof) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!eof) throw std::runtime_error("the namespace child did not finish in time");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the namespace child failed");

  ChildReport report;
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    report.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (auto it = report.values.find("skip"); it != report.values.end()) report.skip = it->second;
  return report;
}

}  // namespace kestrune::core::connection::testing
