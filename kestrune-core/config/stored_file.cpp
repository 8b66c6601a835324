/*
 * Reads whole files under a size limit, writes them by atomic replacement, and gives this layer's
 * own failures an error category. Failed system calls keep their errno code, so callers can tell a
 * missing file from one refused for its type or size.
 */
#include "kestrune-core/config/stored_file.hpp"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrune-core/fs/atomic_write.hpp"

namespace kestrune::core::config {

namespace {

class StoredFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "stored file"; }
  std::string message(int code) const override {
    switch (static_cast<StoredFileError>(code)) {
      case StoredFileError::NotRegularFile: return std::string(kNotRegularFileText);
      case StoredFileError::TooLarge: return std::string(kTooLargeText);
      case StoredFileError::LockHeld: return std::string(kLockHeldText);
    }
    return "unknown stored file error";
  }
};

// Zero would read as success in an error_code, so an unset errno becomes EIO.
std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

// Closes the descriptor when the read ends.
struct OpenFile {
  int fd;
  ~OpenFile() { ::close(fd); }
};

}  // namespace

// Categories compare by address, so every code must refer to this one static object.
const std::error_category& stored_file_category() {
  static const StoredFileCategory category;
  return category;
}

std::error_code make_error_code(StoredFileError e) { return std::error_code(static_cast<int>(e), stored_file_category()); }

Result<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  // The type check needs an open descriptor, and without O_NONBLOCK opening a FIFO that has no
  // writer would wait here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return err(last_error());
  const OpenFile file{fd};
  struct stat st {};
  // Examines the opened descriptor, not the path, so the file checked is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return err(last_error());
  if (!S_ISREG(st.st_mode)) return err(make_error_code(StoredFileError::NotRegularFile));
  // A file of exactly limit bytes passes; the default is 16 << 20, or 16777216 bytes.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return err(make_error_code(StoredFileError::TooLarge));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // It grew after the check.
    if (out.size() > limit) return err(make_error_code(StoredFileError::TooLarge));
  }
  return out;
}

bool is_missing_file(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

std::filesystem::path stored_file_path(std::string_view name, const fs::EnvLookup& env) {
  return fs::data_file_path(fs::config_dir(env), name);
}

Result<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view text, bool secret) {
  return fs::write_file_atomic(path, as_bytes(text), fs::WriteOptions{.secret = secret});
}

}  // namespace kestrune::core::config
