#pragma once
// This thread in a network namespace of its own until the end of the scope
// (threads and processes it starts meanwhile go there too), for tests whose
// traffic must stay off the machine's own networks.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace kestrune::testing
