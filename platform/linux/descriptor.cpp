/*
 * Wraps the descriptor calls used for pipes, turning errno into error values and retrying calls
 * that a signal interrupts. Reading pairs wait_readable() with read_some(); writing either pushes
 * everything with write_all() or goes through write_whole_or_nothing(), which first asks
 * pipe_room() whether the bytes fit. The latter relies on the descriptor being non-blocking, as
 * set_nonblocking() makes it, because its time limit has no hold over a write that blocks.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/descriptor.hpp"

namespace kestrune::platform {

// Setting -1 makes a second reset harmless; otherwise it could close an unrelated descriptor that
// had received the same number.
void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<PipeEnds, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::error_code(errno, std::system_category()));
  return PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Zero means end of file, or an empty buffer.
Result<std::size_t, std::error_code> read_some(const OwnedFd& fd, std::span<std::uint8_t> buffer) {
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(std::error_code(errno, std::system_category()));
  }
}

// The end time is fixed once, so interruptions do not lengthen the wait. True also covers a
// hang-up or error, which the next read then reports.
Result<bool, std::error_code> wait_readable(const OwnedFd& fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return err(std::error_code(errno, std::system_category()));
  }
}

// On an error, the bytes written so far stay written and their number is not reported.
Result<void, std::error_code> write_all(const OwnedFd& fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }
}  // namespace

Result<void, std::error_code> set_nonblocking(const OwnedFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0) return err(last_error());
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return err(last_error());
  return {};
}

Result<std::size_t, std::error_code> pipe_room(const OwnedFd& fd) {
  const int size = ::fcntl(fd.get(), F_GETPIPE_SZ);
  if (size < 0) return err(last_error());
  int queued = 0;
  if (::ioctl(fd.get(), FIONREAD, &queued) != 0) return err(last_error());
  // A 65536-byte pipe holding 1000 bytes has 64536 free. The kernel stores data in pages, so a
  // write of that size can still meet EAGAIN.
  return queued >= size ? std::size_t{0} : static_cast<std::size_t>(size - queued);
}

// False promises that nothing was written. An error carries no such promise, since part of the
// bytes may already be in the pipe.
Result<bool, std::error_code> write_whole_or_nothing(const OwnedFd& fd, ByteView bytes,
                                                     std::chrono::milliseconds finish_limit) {
  if (bytes.empty()) return true;
  auto room = pipe_room(fd);
  if (!room) return err(room.error());
  if (*room < bytes.size()) return false;
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + finish_limit;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return err(last_error());
    // Nothing went yet: the line is dropped whole.
    if (done == 0) return false;
    // Part of the line is in the pipe; the rest must follow or the reader sees a torn line.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return err(std::make_error_code(std::errc::timed_out));
    pollfd p{fd.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return err(last_error());
  }
  return true;
}

bool pipe_reader_gone(const OwnedFd& write_end) {
  // A write end whose readers are all gone reports an error condition.
  pollfd p{write_end.get(), POLLOUT, 0};
  // The zero timeout makes this a check and not a wait.
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0;
}

}  // namespace kestrune::platform
