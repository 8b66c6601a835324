#include "kestrune-core/fs/file_lock.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrune::core::fs {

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return err(std::error_code(errno, std::generic_category()));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const std::error_code failed(errno, std::generic_category());
    ::close(fd);
    return err(failed);
  }
  return FileLock(fd);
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
