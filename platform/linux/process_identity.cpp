/*
 * Finds out who a running process is by pairing a pidfd with an open descriptor of its /proc
 * folder. Opening by number takes the pidfd, then the folder, and gives out a handle once the
 * pidfd shows that the process has not ended. The handle's later reads of account, image and
 * environment go through the folder descriptor, so a reused number cannot lead them to another
 * process. Because a process may end between two calls, confirm_alive can be asked again after
 * reading. The inspector also answers for the calling process and describes files by device,
 * inode, owner and mode.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process_identity.hpp"

namespace kestrune::platform {
namespace {

// An environment is at most what the kernel lets exec pass (far below this).
constexpr std::size_t kMaxProcFile = 8u << 20;

// Call this straight after the failing call: the code is copied out of errno before local Fd
// destructors run, whose close may overwrite it.
OsError last_error() { return OsError::from_code(errno); }

// The C library's declaration of it lacks C linkage in C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so one destructor closes the descriptor and not two.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// readlinkat neither ends the text with a zero nor reports that it was cut. A result that fills
// the buffer may be incomplete, so the buffer doubles and the link is read again: with 4096 bytes,
// 4095 are accepted and 4096 lead to a second try with 8192.
Result<std::string, OsError> read_link_at(int dir, const char* name) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return err(last_error());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Reads until end of file because /proc files report no usable size beforehand. A failure part way
// returns the error and drops what was read so far.
Result<std::string, OsError> read_file_at(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(last_error());
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxProcFile) return err(OsError::from_code(EFBIG));
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

class LinuxProcess final : public ProcessHandle {
 public:
  LinuxProcess(std::uint32_t pid, Fd pidfd, Fd dir) : pid_(pid), pidfd_(std::move(pidfd)), dir_(std::move(dir)) {}

  std::uint32_t pid() const override { return pid_; }

  Result<ProcessAccount, OsError> account() override {
    KR_TRY(std::string status, read_file_at(dir_.get(), "status"));
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return err(OsError::from_code(EINVAL));
    // Skips the five characters of "\nUid:"; strtoul then passes over the tabs itself. For
    // "\nUid:\t1000\t0\t0\t0" the real id is 1000 and the effective id 0.
    const char* p = status.c_str() + at + 5;
    char* end = nullptr;
    const unsigned long real = std::strtoul(p, &end, 10);
    if (end == p) return err(OsError::from_code(EINVAL));
    p = end;
    const unsigned long effective = std::strtoul(p, &end, 10);
    if (end == p) return err(OsError::from_code(EINVAL));
    return ProcessAccount{static_cast<std::uint32_t>(real), static_cast<std::uint32_t>(effective)};
  }

  Result<std::string, OsError> image_path() override { return read_link_at(dir_.get(), "exe"); }

  // Walks the zero-separated NAME=value entries as they were at exec. The name must be followed
  // directly by '=', so "PATH" does not match "PATHS=x". The first of several equal names wins,
  // and "NAME=" gives an empty string, which differs from no value at all.
  Result<std::optional<std::string>, OsError> initial_env(std::string_view name) override {
    KR_TRY(std::string env, read_file_at(dir_.get(), "environ"));
    std::size_t start = 0;
    while (start < env.size()) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      const std::string_view entry(env.data() + start, end - start);
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        return std::optional<std::string>(std::string(entry.substr(name.size() + 1)));
      }
      start = end + 1;
    }
    return std::optional<std::string>();
  }

  Result<void, OsError> confirm_alive() override {
    // A pidfd turns readable once its process has ended.
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0) return err(last_error());
    if (n > 0) return err(OsError::from_code(ESRCH));
    return {};
  }

 private:
  std::uint32_t pid_;
  Fd pidfd_;
  Fd dir_;
};

class LinuxInspector final : public ProcessInspector {
 public:
  Result<std::unique_ptr<ProcessHandle>, OsError> open(std::uint32_t pid) override {
    // pid_t is signed, so a number above INT_MAX would turn negative in the cast below.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return err(OsError::from_code(ESRCH));
    // The pidfd has to come before the folder. If the process ends and its number is given out
    // again in between, the pidfd still stands for the ended one and the final check fails with
    // ESRCH.
    Fd pidfd(open_pidfd(static_cast<pid_t>(pid)));
    if (pidfd.get() < 0) return err(last_error());
    const std::string dir_path = "/proc/" + std::to_string(pid);
    Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return err(last_error());
    auto process = std::make_unique<LinuxProcess>(pid, std::move(pidfd), std::move(dir));
    // Alive now, so the folder opened in between is the pidfd's process.
    KR_TRY_VOID(process->confirm_alive());
    return std::unique_ptr<ProcessHandle>(std::move(process));
  }

  ProcessAccount current_account() override {
    return ProcessAccount{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::geteuid())};
  }

  Result<std::string, OsError> current_image() override { return read_link_at(AT_FDCWD, "/proc/self/exe"); }

  // stat follows symbolic links, so two paths that lead to one file give the same pair.
  // entry_status uses lstat instead and describes the link itself.
  Result<FileIdentity, OsError> identify(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(last_error());
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  Result<EntryStatus, OsError> entry_status(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err(last_error());
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755.
    return EntryStatus{S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint32_t>(st.st_uid),
                       static_cast<unsigned>(st.st_mode & 07777)};
  }
};

}  // namespace

ProcessInspector& os_processes() {
  // Never destroyed: tasks of the process runtime may use it while static objects go away.
  static LinuxInspector* inspector = new LinuxInspector();
  return *inspector;
}

}  // namespace kestrune::platform
