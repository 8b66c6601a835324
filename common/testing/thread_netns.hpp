#pragma once
// This thread in a network namespace of its own until the end of the scope
// (threads and processes it starts meanwhile go there too), for tests whose
// traffic must stay off the machine's own networks.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

extern char** environ;

namespace kestrune::testing {

class ThreadNetns {
 public:
  ThreadNetns() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (home_ >= 0 && ::unshare(CLONE_NEWNET) == 0) {
      entered_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~ThreadNetns() {
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  ThreadNetns(const ThreadNetns&) = delete;
  ThreadNetns& operator=(const ThreadNetns&) = delete;
  bool entered() const { return entered_; }
  const std::string& error() const { return error_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string error_;
};

// Runs `ip` with these arguments (its output discarded); true when it exits 0.
inline bool netns_run_ip(std::initializer_list<const char*> args) {
  std::vector<char*> argv{const_cast<char*>("ip")};
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The namespace's loopback up and carrying IPv4 multicast: multicast on, and
// a route with a source address (127.0.0.1 has host scope, so without it the
// kernel would send from 0.0.0.0).
inline bool netns_multicast_on_loopback() {
  return netns_run_ip({"link", "set", "lo", "up"}) && netns_run_ip({"link", "set", "lo", "multicast", "on"}) &&
         netns_run_ip({"route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"});
}

}  // namespace kestrune::testing
