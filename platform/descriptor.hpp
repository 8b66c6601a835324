#pragma once
// Owned file descriptors and whole writes to them: the standard input of a
// child, one end of a pipe. A write to a pipe whose reader has gone is an
// ordinary EPIPE error once the process ignores SIGPIPE (signals.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::platform {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; a failing close is ignored (the descriptor is gone either way).
  void reset();
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};

// A pipe, both ends close-on-exec.
Result<PipeEnds, std::error_code> make_pipe();

// Reads what is there, at most the buffer, waiting for at least one byte;
// 0 at the end of the stream. Interruptions are retried.
Result<std::size_t, std::error_code> read_some(const OwnedFd& fd, std::span<std::uint8_t> buffer);

// Waits at most `limit` for something to read, or for the end of the stream:
// true then, false when the limit passed first. Interruptions are retried.
Result<bool, std::error_code> wait_readable(const OwnedFd& fd, std::chrono::milliseconds limit);

// Writes every byte, retrying short writes and interruptions.
Result<void, std::error_code> write_all(const OwnedFd& fd, ByteView bytes);

// Writes to the descriptor no longer wait for room.
Result<void, std::error_code> set_nonblocking(const OwnedFd& fd);

// Bytes a pipe end can take now: its capacity less what it holds unread.
Result<std::size_t, std::error_code> pipe_room(const OwnedFd& fd);

// For a pipe's write end: whether its reading end has been closed (the
// reader ended), without writing anything.
bool pipe_reader_gone(const OwnedFd& write_end);

// For a non-blocking pipe's write end: the bytes go whole when the pipe has
// room for all of them, else none and false. A write the kernel still cuts
// short (its pages were partly used) is finished within `finish_limit`.
Result<bool, std::error_code> write_whole_or_nothing(const OwnedFd& fd, ByteView bytes,
                                                     std::chrono::milliseconds finish_limit);

}  // namespace kestrune::platform
