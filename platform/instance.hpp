#pragma once
// One running instance per user, and the way a later launch asks it to show
// itself.
//
// The guard is an exclusive, non-blocking lock on a file in the user's
// private runtime folder, held while the process lives (the kernel drops it
// when the process ends, also after a crash). The show request is a Unix
// stream socket beside it: the running instance listens, a later launch
// connects and writes kShowMessage.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/result.hpp"

namespace kestrune::platform::instance {

inline constexpr std::string_view kShowMessage = "show\n";

// A descriptor this process owns; closed when destroyed.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An open, locked file; unlocks when destroyed.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(OwnedFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.valid(); }

 private:
  OwnedFd fd_;
};

enum class LockOutcome : unsigned char {
  Acquired,       // this process is the first instance
  HeldElsewhere,  // another process holds the lock
  Failed,         // the lock file could not be opened or locked
};

struct LockAttempt {
  LockOutcome outcome = LockOutcome::Failed;
  InstanceLock lock;       // held when Acquired
  std::error_code error;   // set when Failed
};

// Opens (creating it 0600, never through a symbolic link) and locks `file`
// without waiting.
LockAttempt try_lock_instance(const std::filesystem::path& file);

// The running instance's end of the show socket.
class ShowListener {
 public:
  ShowListener() = default;

  // Listens on `socket`, replacing a file left there by an earlier instance.
  // Only the holder of the instance lock may call this.
  static Result<ShowListener, std::error_code> listen(const std::filesystem::path& socket);

  enum class Wait : unsigned char { Show, TimedOut, Failed };
  // Waits until a later launch asks to be shown; connections that do not
  // send the show message are dropped. Nothing: no time limit.
  Wait wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  bool listening() const { return fd_.valid(); }

 private:
  explicit ShowListener(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// A later launch: connect, write the show message, close. Failures are silent.
void signal_show(const std::filesystem::path& socket);

}  // namespace kestrune::platform::instance
