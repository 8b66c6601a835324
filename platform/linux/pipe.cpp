/*
 * Offers named pipes on top of Unix stream sockets, with each pipe name mapped to a socket file in
 * one folder. Server instances of a name share one listening socket through a process-wide
 * registry, and each accepts its own client; a client handle simply holds a connection. The last
 * instance to go takes the name out of the registry, and the socket file is removed along with its
 * listener. Reading is polled: a count of 0 means nothing yet, while the end of the stream is the
 * error EPIPE.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/pipe.hpp"

namespace kestrune::platform {
namespace {

constexpr mode_t kFolderMode = 0755;
// Only the owner may connect, since connecting needs write permission on the socket file.
constexpr mode_t kSocketMode = 0600;
constexpr int kListenBacklog = 16;

// Must be called straight after the failing call, before anything else can change errno.
OsError last_error() { return OsError::from_code(errno); }
OsError error_of(int code) { return OsError::from_code(code); }

// `\\.\pipe\<name>` to `<folder>/<name>`; the name is one plain file name.
Result<std::string, OsError> socket_path(const std::filesystem::path& folder, std::string_view pipe_name) {
  const auto name = pipe_file_name(pipe_name);
  if (!name) return err(error_of(EINVAL));
  std::string path = (folder / std::string(*name)).string();
  // The address field holds 108 bytes on Linux including the terminator, so a path of 107 bytes is
  // the longest that passes.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return err(error_of(ENAMETOOLONG));
  return path;
}

// The path must already be shorter than sun_path, as the copy does not check it. The zeroed struct
// supplies the terminator.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Makes missing parents first, by recursion. Only folders made here get their mode set; one that
// exists keeps its own.
Result<void, OsError> ensure_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return err(error_of(ENOTDIR));
    return {};
  }
  if (errno != ENOENT) return err(last_error());
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    auto r = ensure_folder(parent);
    if (!r) return r;
  }
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    // Another process made the folder between the stat and the mkdir.
    if (errno == EEXIST) return {};
    return err(last_error());
  }
  // mkdir narrows the mode by the umask.
  if (::chmod(folder.c_str(), kFolderMode) != 0) return err(last_error());
  return {};
}

// A bound, listening socket file shared by the instances of one name.
struct Listener {
  int fd = -1;
  std::string path;
  // The device and inode of the socket file as bound, by which the destructor knows its own file.
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t instances = 0;  // guarded by the registry's lock

  ~Listener() {
    if (fd >= 0) ::close(fd);
    // Only our own file: another server may have taken the name since.
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }
};

// The names this process serves. The lock guards the map and every
// listener's instance count; it is never held across a wait.
std::mutex g_registry_mu;
// Holds weak pointers so that the map does not keep a listener alive; only the pipe instances do.
// An entry whose listener is gone counts as absent and is overwritten.
std::map<std::string, std::weak_ptr<Listener>> g_registry;

// The socket is non-blocking, so a server with a full queue gives EAGAIN at once instead of a
// wait. The caller owns the descriptor returned.
Result<int, OsError> connect_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(last_error());
  const sockaddr_un addr = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before the close below, which may change errno.
    const OsError e = last_error();
    ::close(fd);
    return err(e);
  }
  return fd;
}

// Called with the registry's lock held. An existing socket file is probed by connecting: an answer
// means the name is taken, a refusal that the file can go. A file that is not a socket is left
// alone and makes bind fail.
Result<std::shared_ptr<Listener>, OsError> listen_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    auto probe = connect_socket(path);
    if (probe.ok()) {
      ::close(probe.value());
      return err(error_of(EADDRINUSE));
    }
    if (probe.error().code == EAGAIN) return err(error_of(EADDRINUSE));  // alive, its queue full
    if (probe.error().code == ECONNREFUSED) ::unlink(path.c_str());        // left by a server that ended
  }
  auto l = std::make_shared<Listener>();
  l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->fd < 0) return err(last_error());
  // The file is created with the socket's own mode, so it is never open to others.
  if (::fchmod(l->fd, kSocketMode) != 0) return err(last_error());
  const sockaddr_un addr = address_of(path);
  if (::bind(l->fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return err(last_error());
  // Set only after bind succeeded, so a listener that failed earlier does not touch the file at
  // this path.
  l->path = path;
  if (::lstat(path.c_str(), &st) != 0) return err(last_error());
  l->dev = st.st_dev;
  l->ino = st.st_ino;
  if (::chmod(path.c_str(), kSocketMode) != 0) return err(last_error());
  if (::listen(l->fd, kListenBacklog) != 0) return err(last_error());
  return l;
}

Result<void, OsError> set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return err(last_error());
  return {};
}

// A server instance has a listener and gets conn_ from poll_connect; a client starts with conn_
// set and has no listener. Once set, conn_ stays until the handle is destroyed, so each instance
// serves one client.
class UnixPipe final : public PipeHandle {
 public:
  // A server instance.
  explicit UnixPipe(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
  // A client's connection.
  explicit UnixPipe(int connection) : conn_(connection) {}

  ~UnixPipe() override {
    if (conn_ >= 0) ::close(conn_);
    if (listener_) {
      std::scoped_lock lock(g_registry_mu);
      if (--listener_->instances == 0) g_registry.erase(listener_->path);
    }
  }

  Result<bool, OsError> poll_connect() override {
    if (conn_ >= 0) return true;
    if (!listener_) return err(error_of(EINVAL));
    // The listening socket is non-blocking, so this returns at once if nobody waits. The accepted
    // socket does not inherit that and is blocking.
    const int fd = ::accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return false;
      return err(last_error());
    }
    // A client that has already hung up is dropped and the instance stays free. The probe in
    // listen_at, which connects and closes at once, is such a client.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
      ::close(fd);
      return false;
    }
    conn_ = fd;
    return true;
  }

  Result<std::uint32_t, OsError> peer_pid() override {
    if (conn_ < 0) return err(error_of(ENOTCONN));
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return err(last_error());
    // The kernel gives 0 for a peer that is not visible in this process's pid namespace.
    if (cred.pid <= 0) return err(error_of(ESRCH));
    return static_cast<std::uint32_t>(cred.pid);
  }

  // Gives the number of bytes ready, or 0 if the time ran out or a signal came. Buffered bytes are
  // counted before the connection's state is judged, so data sent just before a hang-up can still
  // be read.
  Result<std::size_t, OsError> wait_readable(std::chrono::nanoseconds max_wait) override {
    if (conn_ < 0) return err(error_of(ENOTCONN));
    auto buffered = this->buffered();
    if (!buffered || buffered.value() > 0) return buffered;
    if (max_wait < std::chrono::nanoseconds::zero()) max_wait = std::chrono::nanoseconds::zero();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(max_wait);
    // Split into whole seconds and the rest: 1.5 s becomes 1 s and 500000000 ns. A negative wait
    // was raised to zero above, as ppoll refuses negative times.
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((max_wait - secs).count())};
    pollfd p{conn_, POLLIN | POLLRDHUP, 0};
    const int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) return std::size_t{0};
      return err(last_error());
    }
    if (n == 0) return std::size_t{0};
    buffered = this->buffered();
    if (!buffered || buffered.value() > 0) return buffered;
    if ((p.revents & POLLERR) != 0) {
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(conn_, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0) {
        return err(error_of(so_error));
      }
    }
    // Readable with nothing buffered, or hung up: the end of the stream, which
    // the system reports as no error at all.
    return err(error_of(EPIPE));
  }

  Result<std::size_t, OsError> read_available(std::span<std::uint8_t> buffer) override {
    if (conn_ < 0) return err(error_of(ENOTCONN));
    // Without this a read of length 0 would return 0 and be taken for the end of the stream below.
    if (buffer.empty()) return std::size_t{0};
    ssize_t n = 0;
    do {
      n = ::recv(conn_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return err(last_error());
    }
    // A read of nothing is the end of the stream.
    if (n == 0) return err(error_of(EPIPE));
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t, OsError> write(ByteView bytes) override {
    if (conn_ < 0) return err(error_of(ENOTCONN));
    // MSG_NOSIGNAL turns a vanished peer into the error EPIPE instead of a SIGPIPE that would end
    // the process. The count may be smaller than what was asked for, so callers must look at it.
    const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return err(last_error());
    return static_cast<std::size_t>(n);
  }

 private:
  Result<std::size_t, OsError> buffered() {
    int n = 0;
    if (::ioctl(conn_, FIONREAD, &n) != 0) return err(last_error());
    return static_cast<std::size_t>(n < 0 ? 0 : n);
  }

  std::shared_ptr<Listener> listener_;
  int conn_ = -1;
};

class UnixPipeSystem final : public PipeSystem {
 public:
  explicit UnixPipeSystem(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Result<std::unique_ptr<PipeHandle>, OsError> create_instance(std::string_view name, bool first) override {
    KR_TRY(std::string path, socket_path(folder_, name));
    KR_TRY_VOID(ensure_folder(folder_));
    // Held from the lookup to the count, so two threads can't both bind the same name.
    std::scoped_lock lock(g_registry_mu);
    std::shared_ptr<Listener> listener;
    if (auto it = g_registry.find(path); it != g_registry.end()) listener = it->second.lock();
    if (listener) {
      // With first set, the name must not be served by this process yet; listen_at makes the same
      // check against other processes.
      if (first) return err(error_of(EADDRINUSE));
      if (listener->instances >= kMaxPipeInstances) return err(error_of(EBUSY));
    } else {
      KR_TRY(listener, listen_at(path));
      g_registry[path] = listener;
    }
    ++listener->instances;
    return std::unique_ptr<PipeHandle>(std::make_unique<UnixPipe>(std::move(listener)));
  }

  Result<std::unique_ptr<PipeHandle>, OsError> connect(std::string_view name) override {
    KR_TRY(std::string path, socket_path(folder_, name));
    KR_TRY(int fd, connect_socket(path));
    // The handle owns the descriptor from here on, so it is closed if the next step fails.
    auto pipe = std::make_unique<UnixPipe>(fd);
    KR_TRY_VOID(set_blocking(fd));
    return std::unique_ptr<PipeHandle>(std::move(pipe));
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<PipeSystem> unix_pipes(std::filesystem::path folder) {
  return std::make_unique<UnixPipeSystem>(std::move(folder));
}

// True only if the file was removed. It must be a socket itself, not a link to one, belong to the
// effective user, and refuse a connection. Any other outcome, such as EAGAIN from a busy server,
// leaves it in place.
bool remove_stale_socket(const std::filesystem::path& path) {
  const std::string p = path.string();
  if (p.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  auto probe = connect_socket(p);
  if (probe.ok()) {
    ::close(probe.value());
    return false;
  }
  if (probe.error().code != ECONNREFUSED) return false;
  return ::unlink(p.c_str()) == 0;
}

}  // namespace kestrune::platform
