/*
 * Wraps POSIX calls for creating, appending, reading, renaming and checking files, handing errno
 * back as an error code. The readers open through open_regular_file, which gives the descriptor to
 * an Fd and fills a stat of that same descriptor, so checks of type, owner and size concern the
 * file that is then read. The two readers that fill a caller's buffer share read_start_into, whose
 * result can exceed the buffer to show that the file was cut. Creating a file undoes itself on
 * failure, while appending leaves what was already written.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/files.hpp"

namespace kestrune::platform {
namespace {

// Call this right after the failing call, since a later call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Sole owner of a descriptor. Copying is off because two owners would close one number twice, and
// by then it might belong to another file.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // The descriptor held before is closed first, so the new one must be a different one.
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  // Returns the result of close, or 0 when nothing was held, so a writer can notice an error that
  // shows up only on closing. fd_ becomes -1 even after a failure: Linux has released the number
  // by then, and a second close could hit another file.
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// write may take only a part. If 4096 of 10000 bytes are taken, the next call starts at offset
// 4096 with 5904 left. Empty input makes no call and succeeds.
std::error_code write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted before anything was written: done is unchanged, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Opens a regular file for reading, through a final symbolic link only when
// told to, and never waiting (a FIFO under the name cannot stall the reader).
// `dir_fd` is the folder `file` is relative to (AT_FDCWD: the working folder).
std::error_code open_regular_file(int dir_fd, const std::filesystem::path& file, Fd& holder, struct stat& st,
                                  FinalLink link = FinalLink::Refuse) {
  const int fd = ::openat(dir_fd, file.c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0));
  if (fd < 0) return last_error();
  // Adopted before the checks, so the error returns below leave the closing to the holder.
  holder.adopt(fd);
  // Asks the descriptor and not the path, as the name could lead to another file by now.
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::error_code(EISDIR, std::system_category());
  if (!S_ISREG(st.st_mode)) return std::error_code(EINVAL, std::system_category());
  return {};
}

std::error_code open_regular_file(const std::filesystem::path& file, Fd& holder, struct stat& st,
                                  FinalLink link = FinalLink::Refuse) {
  return open_regular_file(AT_FDCWD, file, holder, st, link);
}

// The start of an opened file into `out`; its whole length, which may exceed what was read.
Result<std::uint64_t, std::error_code> read_start_into(int fd, const struct stat& st, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    // The file ended before the buffer was full, so done is its length whatever st_size said.
    if (n == 0) return static_cast<std::uint64_t>(done);
    done += static_cast<std::size_t>(n);
  }
  // Full: one more byte tells a file of exactly this size from a longer one.
  unsigned char probe = 0;
  ssize_t n;
  while ((n = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
  }
  ::explicit_bzero(&probe, sizeof probe);
  if (n < 0) return err(last_error());
  if (n == 0) return static_cast<std::uint64_t>(done);
  // st_size may be older than the growth just seen, so the result is at least one more than the
  // buffer holds. With a 100-byte buffer, a size of 5000 gives 5000, and a stale size of 100 gives
  // 101.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), done + 1);
}

}  // namespace

// Fails with EEXIST when the name is taken, even by a symbolic link. The steps after creation run
// in order until one fails, and ec keeps that first error.
FsResult write_new_file(const std::filesystem::path& dir, std::string_view name, ByteView bytes,
                        const NewFileOptions& options) {
  int dir_fd = AT_FDCWD;
  if (!dir.empty()) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (options.no_follow_dir) flags |= O_NOFOLLOW;
    dir_fd = ::open(dir.c_str(), flags);
    if (dir_fd < 0) return err(last_error());
  }
  Fd dir_holder(dir_fd);  // AT_FDCWD is negative and never closed
  const std::string file_name(name);
  // O_EXCL makes the check for the name and the creation one step. Working from dir_fd keeps the
  // file in the folder just opened, even if its path is renamed meanwhile.
  int fd = ::openat(dir_fd, file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(options.mode));
  if (fd < 0) return err(last_error());
  Fd file(fd);
  std::error_code ec;
  // openat cuts the mode by the umask: 0666 under umask 022 gives 0644. fchmod sets the wanted
  // bits in full.
  if (options.exact_mode && ::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, bytes);
  if (!ec && options.sync && ::fsync(fd) != 0) ec = last_error();
  // Closed here rather than in the destructor, where its error would be lost.
  if (!ec && file.reset() != 0) ec = last_error();
  if (ec) {
    // Closes the file if a step before the close failed; after a failed close this does nothing.
    // The partial file is then removed through the same folder descriptor.
    file.reset();
    ::unlinkat(dir_fd, file_name.c_str(), 0);
    return err(ec);
  }
  return {};
}

// Makes missing parents first. For a/b/c with only a present, the call for a/b finds a and makes
// b, and then c is made. An empty path counts as done.
FsResult create_dirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a folder is accepted as a folder here.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(std::error_code(ENOTDIR, std::system_category()));
  }
  auto parent = dir.parent_path();
  // The root is its own parent, so without this test the recursion would not end.
  if (!parent.empty() && parent != dir) {
    auto r = create_dirs(parent, mode);
    if (!r) return r;
  }
  // EEXIST is no failure: another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return err(last_error());
  return {};
}

// Makes the folder when it is missing, then accepts only a real folder owned by the effective
// user. lstat looks at the name itself, so a link there is refused with ELOOP.
FsResult ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return err(last_error());
    auto r = create_dirs(dir, 0700);
    if (!r) return r;
    // Looks again, since the checks below need the state of the folder that now exists, whoever
    // made it.
    if (::lstat(dir.c_str(), &st) != 0) return err(last_error());
  }
  if (S_ISLNK(st.st_mode)) return err(std::error_code(ELOOP, std::system_category()));
  if (!S_ISDIR(st.st_mode)) return err(std::error_code(ENOTDIR, std::system_category()));
  if (st.st_uid != ::geteuid()) return err(std::error_code(EPERM, std::system_category()));
  // Closed to others; the owner's own bits stay as the user chose them.
  const mode_t mode = st.st_mode & 07777;
  // 0755 becomes 0700 and 0550 becomes 0500, while 0500 has nothing to take away and is left
  // alone.
  if ((mode & 077) != 0 && ::chmod(dir.c_str(), mode & 0700) != 0) return err(last_error());
  return {};
}

// An existing target is replaced in one step, so a reader finds either the old file or the new
// one. Across file systems it fails with EXDEV.
FsResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return err(last_error());
  return {};
}

FsResult rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return err(last_error());
  return rename_replace(from, to);
}

// Fails with EEXIST when the new name is taken. With flags 0, a symbolic link is linked itself and
// not its target.
FsResult hard_link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return err(last_error());
  return {};
}

// A dangling link counts as existing, because lstat does not follow it. Errors other than ENOENT,
// such as a folder that may not be searched, leave the question open and are returned.
Result<bool, std::error_code> name_exists(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return err(last_error());
}

// The result is dropped, so a missing file is no error and a failed removal goes unreported.
void remove_quietly(const std::filesystem::path& file) { ::unlink(file.c_str()); }

// The permission bits with setuid, setgid and sticky; for a symbolic link they are those of the
// link itself.
Result<unsigned, std::error_code> mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return err(last_error());
  return static_cast<unsigned>(st.st_mode & 07777);
}

// The mode 0600 applies only when this call creates the file; an existing one keeps its bits.
// O_APPEND places each write at the current end of the file.
FsResult append_private_file(const std::filesystem::path& file, ByteView bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      auto e = last_error();
      ::close(fd);
      return err(e);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

Result<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& file, std::size_t max_bytes,
                                                             bool own_only, FinalLink link) {
  Fd holder(-1);
  struct stat st {};
  if (auto ec = open_regular_file(file, holder, st, link)) return err(ec);
  const int fd = holder.get();
  if (own_only && st.st_uid != ::geteuid()) return err(std::error_code(EPERM, std::system_category()));
  // The limit is inclusive: exactly max_bytes passes. Refusing here spares reading a file already
  // known to be too long.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return err(std::error_code(EFBIG, std::system_category()));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file grew after the check.
    if (out.size() > max_bytes) return err(std::error_code(EFBIG, std::system_category()));
  }
  return out;
}

Result<std::uint64_t, std::error_code> read_regular_file_into(const std::filesystem::path& file,
                                                              std::span<std::uint8_t> out) {
  Fd holder(-1);
  struct stat st {};
  if (auto ec = open_regular_file(file, holder, st)) return err(ec);
  return read_start_into(holder.get(), st, out);
}

// Opens the folder first and then the file by its name relative to that descriptor, so the folder
// that was checked is the one used. The error says whether folder or file failed.
Result<OwnFileRead, OwnFileError> read_own_file_into(const std::filesystem::path& file, std::span<std::uint8_t> out) {
  using Where = OwnFileError::Where;
  std::filesystem::path dir = file.parent_path();
  // A bare file name has an empty parent path, which open would refuse with ENOENT.
  if (dir.empty()) dir = ".";
  // O_PATH with O_NOFOLLOW opens a link itself, which fstat then tells apart
  // (O_DIRECTORY would make a link and a plain file one ENOTDIR).
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return err(OwnFileError{last_error(), Where::Folder, std::nullopt});
  Fd dir_holder(dir_fd);
  struct stat dir_st {};
  if (::fstat(dir_fd, &dir_st) != 0) return err(OwnFileError{last_error(), Where::Folder, std::nullopt});
  if (!S_ISDIR(dir_st.st_mode)) {
    const int code = S_ISLNK(dir_st.st_mode) ? ELOOP : ENOTDIR;
    return err(OwnFileError{std::error_code(code, std::system_category()), Where::Folder, std::nullopt});
  }
  Fd holder(-1);
  struct stat st {};
  if (auto ec = open_regular_file(dir_fd, file.filename(), holder, st)) return err(OwnFileError{ec, Where::File, std::nullopt});
  // The error carries the owner found, so the caller can name it.
  if (st.st_uid != ::geteuid()) {
    return err(OwnFileError{std::error_code(EPERM, std::system_category()), Where::File,
                            static_cast<std::uint32_t>(st.st_uid)});
  }
  OwnFileRead read;
  read.mode_found = static_cast<unsigned>(st.st_mode & 07777);
  read.mode = read.mode_found;
  // 0644 is tightened to 0600 and 0440 to 0400; 0700 gives nothing to others and stays. mode_found
  // keeps the old bits for the caller, and mode tells the new ones.
  if ((read.mode_found & 077) != 0) {
    // Never more than the owner's reading and writing, and never a bit the owner did not have.
    const mode_t tightened = static_cast<mode_t>(read.mode_found & 0600);
    if (::fchmod(holder.get(), tightened) != 0) return err(OwnFileError{last_error(), Where::File, std::nullopt});
    read.mode = tightened;
  }
  auto length = read_start_into(holder.get(), st, out);
  if (!length) return err(OwnFileError{length.error(), Where::File, std::nullopt});
  read.length = *length;
  return read;
}

long current_pid() { return static_cast<long>(::getpid()); }

}  // namespace kestrune::platform
