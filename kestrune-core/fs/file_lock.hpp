#pragma once
// An exclusive lock, across processes, for one read-modify-write of a stored
// file that several processes write: `flock` on the lock file beside it
// ("<name>.lock", created when missing). The lock file is opened without
// blocking and never through a symbolic link, and it must be a regular file:
// anything else at its name is refused ("not a regular file"), so a FIFO
// there cannot hang the writer. The lock is held until the object goes;
// acquiring it waits for its holder at most kLockWait. It may sleep: callers
// run it on the blocking pool.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace kestrune::core::fs {

inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::chrono::seconds kLockWait{2};

// "<folder>/<name>.lock" for "<folder>/<name>".
std::filesystem::path lock_file_path(const std::filesystem::path& target);

class FileLock {
 public:
  // Creates the target's folder when missing, like the writes that follow.
  static Result<FileLock, std::error_code> acquire(const std::filesystem::path& target);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestrune::core::fs
