#pragma once
// The test process's standard input replaced by the read end of a pipe for
// the life of the object, and put back afterwards. A child that inherits its
// parent's input then shows "pipe:[...]" as its descriptor 0, whatever the
// test was started with (often the null device already, which would hide
// a child that inherits).

#include <fcntl.h>
#include <unistd.h>

namespace kestrune::testing {

class StdinPipe {
 public:
  StdinPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ok_ = ::dup2(fds[0], 0) == 0;
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  ~StdinPipe() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    } else if (ok_) {
      ::close(0);
    }
    if (write_end_ >= 0) ::close(write_end_);
  }
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;

  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  int write_end_ = -1;
  bool ok_ = false;
};

}  // namespace kestrune::testing
