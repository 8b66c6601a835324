#include "kestrune-core/fs/file_lock.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrune-core/config/stored_file.hpp"

namespace kestrune::core::fs {

namespace {
constexpr std::chrono::microseconds kLockPoll{100};
}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  lock += std::string(kLockSuffix);
  return lock;
}

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return err(ec);
  const auto path = lock_file_path(target);
  // Read-only is enough for flock, so a lock file another user made serves too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    // A link or a folder at the name is no regular file either.
    if (errno == ELOOP || errno == EISDIR) return err(config::make_error_code(config::StoredFileError::NotRegularFile));
    return err(std::error_code(errno, std::generic_category()));
  }
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return err(config::make_error_code(config::StoredFileError::NotRegularFile));
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return err(std::error_code(errno, std::generic_category()));
    if (std::chrono::steady_clock::now() >= until) return err(config::make_error_code(config::StoredFileError::LockHeld));
    // Often: a holder that takes the lock again at once leaves it free only
    // for microseconds, and a waiter that looks seldom would starve.
    std::this_thread::sleep_for(kLockPoll);
  }
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace kestrune::core::fs
