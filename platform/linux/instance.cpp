/*
 * Lets one process hold an exclusive file lock and lets others send it a short message over a Unix
 * socket. The lock comes first: listening removes whatever file is at the socket path, which is
 * only right for the holder. The holder then waits for connections, and a sender connects, writes
 * the message and closes. Descriptors are held in OwnedFd, so early returns close them too.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/instance.hpp"

namespace kestrune::platform::instance {
namespace {

// How long one connection may take to deliver its few bytes.
constexpr int kShowReadLimitMs = 1000;

std::error_code last_error() { return {errno, std::system_category()}; }

Result<sockaddr_un, std::error_code> socket_address(const std::filesystem::path& socket) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& p = socket.native();
  // The length must stay below the size of sun_path so that the zeroed array keeps a final NUL. An
  // empty path gets the same error.
  if (p.empty() || p.size() >= sizeof a.sun_path) return err(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(a.sun_path, p.data(), p.size());
  return a;
}

int poll_in(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Reads what one connection sends, up to one byte more than the show message.
bool reads_show(int conn) {
  char buf[8];
  std::size_t have = 0;
  // Reading goes on after a full message until the sender closes, so a message with extra bytes
  // after it compares unequal.
  while (have <= kShowMessage.size()) {
    if (poll_in(conn, kShowReadLimitMs) <= 0) return false;
    ssize_t n = ::read(conn, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return std::string_view(buf, have) == kShowMessage;
}

}  // namespace

// The source is left at -1, so exactly one object closes the descriptor; the self check keeps it
// from closing its own.
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

LockAttempt try_lock_instance(const std::filesystem::path& file) {
  LockAttempt out;
  OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    out.error = last_error();
    return out;
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      out.outcome = LockOutcome::Acquired;
      // The flock belongs to the open file, so it lasts as long as the descriptor moved in here
      // stays open.
      out.lock = InstanceLock(std::move(fd));
      return out;
    }
    if (errno == EINTR) continue;
    break;
  }
  // A lock held by another is an outcome, not an error, so error is set only for other failures.
  if (errno == EWOULDBLOCK) {
    out.outcome = LockOutcome::HeldElsewhere;
  } else {
    out.error = last_error();
  }
  return out;
}

Result<ShowListener, std::error_code> ShowListener::listen(const std::filesystem::path& socket) {
  auto addr = socket_address(socket);
  if (!addr) return err(addr.error());
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return err(last_error());
  const int s = fd.get();
  ShowListener listener(std::move(fd));
  // A socket file of an instance that has ended refuses connections; we hold
  // the lock, so nothing else may be listening there.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return err(last_error());
  // bind creates the socket file and fails if one exists, hence the unlink before it.
  if (::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) return err(last_error());
  ::chmod(socket.c_str(), 0600);
  if (::listen(s, 16) != 0) return err(last_error());
  return listener;
}

ShowListener::Wait ShowListener::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!fd_.valid()) return Wait::Failed;
  // Fixed once, so connections that bring something else do not extend the wait: with a 500 ms
  // limit and 120 ms spent, the next poll gets 380.
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point{};
  for (;;) {
    int timeout_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::TimedOut;
      timeout_ms = static_cast<int>(left.count());
    }
    int ready = poll_in(fd_.get(), timeout_ms);
    if (ready < 0) return Wait::Failed;
    if (ready == 0) return Wait::TimedOut;
    OwnedFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // The peer may be gone between poll and accept; that ends this connection, not the wait.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return Wait::Failed;
    }
    // Anything else is dropped: conn closes at the end of the pass and waiting resumes.
    if (reads_show(conn.get())) return Wait::Show;
  }
}

// Best effort: the caller is not told whether the message arrived. Closing the descriptor on
// return gives the reader the end of input it waits for.
void signal_show(const std::filesystem::path& socket) {
  auto addr = socket_address(socket);
  if (!addr) return;
  OwnedFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) {
    std::size_t done = 0;
    while (done < kShowMessage.size()) {
      // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE; a short send
      // continues from done.
      ssize_t n = ::send(fd, kShowMessage.data() + done, kShowMessage.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace kestrune::platform::instance
