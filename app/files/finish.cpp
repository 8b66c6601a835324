/*
 * Turns the spool of a received transfer into a finished file in the destination folder.
 * finish_inbound_file reserves a free name with an empty placeholder, copies the chunks into a
 * temporary file beside it and renames that over the placeholder, so the final name shows either
 * an empty file or the whole one. The order of use is join_writer, which puts the spool into the
 * transfer, then spool_reader, then finish_inbound_file. Errors in the copy travel up as text and
 * end as one log line and an empty result.
 */
#include "app/files/finish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "app/files/zone_mark.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/files.hpp"

namespace kestrune::app::files {

namespace stdfs = std::filesystem;
namespace log = core::log;

namespace {

// Bounds the memory of the fallback copy to 1 MiB, however long a stretch is.
constexpr std::size_t kFallbackCopyBytes = 1 << 20;

struct FinishError {
  std::string text;
};

// Reads errno, so it has to run before any other call that may overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// A new file of ours at exactly this name, never through a link.
Result<int, std::error_code> create_new(const stdfs::path& path) {
  // O_EXCL makes the existence test and the creation one step: of two finishes racing for a name,
  // one gets the file and the other a file_exists error, on which finish_inbound_file tries
  // another name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_error());
  ::fchmod(fd, 0600);  // the umask only narrows; keep it exact anyway
  return fd;
}

// write may take fewer bytes than asked, so this goes on from where it stopped until all are out.
Result<void, FinishError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(FinishError{last_error().message()});
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, FinishError> copy_by_reads(int from, std::uint64_t offset, std::uint64_t length, int to,
                                        std::vector<std::uint8_t>& buffer) {
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFallbackCopyBytes));
    buffer.resize(want);
    // pread takes an explicit offset and leaves the descriptor's own position alone, so a short
    // read just moves offset and length on.
    const auto n = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(FinishError{last_error().message()});
    }
    // End of file with bytes still owed; without this check the loop would never end.
    if (n == 0) return Err(FinishError{std::string(kSpoolEndedEarly)});
    if (auto w = write_all(to, buffer.data(), static_cast<std::size_t>(n)); !w) return w;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// One stretch of the spool appended to the output: in the kernel where it
// can, by reads and writes where it cannot.
Result<void, FinishError> copy_extent(int from, std::uint64_t offset, std::uint64_t length, int to,
                                      bool& kernel_copy, std::vector<std::uint8_t>& buffer) {
  while (kernel_copy && length > 0) {
    // The call advances this copy, while offset is moved below by what was really copied. The null
    // output offset means writing at the output's current position, which is also where write_all
    // continues. The fallback can thus take over midway: if 4 of 10 MiB went through the kernel,
    // it copies the remaining 6.
    auto in = static_cast<off_t>(offset);
    const auto n = ::copy_file_range(from, &in, to, nullptr, static_cast<std::size_t>(length), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors are taken to mean that the kernel cannot copy between these two files. The
      // flag belongs to copy_chunks, so later stretches go straight to reads and writes.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
        kernel_copy = false;
        break;
      }
      return Err(FinishError{last_error().message()});
    }
    if (n == 0) return Err(FinishError{std::string(kSpoolEndedEarly)});
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  if (length == 0) return {};
  return copy_by_reads(from, offset, length, to, buffer);
}

// The chunks in index order; stretches that lie one after the other in the
// spool (a file that arrived in order is one) are copied in one go.
Result<void, FinishError> copy_chunks(const SpoolReader& reader, int to) {
  // A transfer without chunks gives an empty file and needs no spool, so this comes before the
  // descriptor check.
  if (!reader.chunks || reader.chunks->empty()) return {};
  if (reader.spool_fd < 0) return Err(FinishError{std::string(kMissingSpool)});
  bool kernel_copy = true;
  std::vector<std::uint8_t> buffer;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  Result<void, FinishError> status{Unit{}};
  reader.chunks->for_each_run([&](const ChunkRun& run) {
    // The callback has no way to stop the walk, so after a failure the remaining runs are skipped
    // one by one.
    if (!status) return;
    const std::uint64_t bytes = std::uint64_t{run.count} * run.length;
    // A run that starts where the pending stretch ends only lengthens it. Three chunks of 1000
    // bytes at offset 0 and one of 500 at offset 3000 become a single copy of 3500 bytes.
    if (length > 0 && start + length == run.offset) {
      length += bytes;
      return;
    }
    if (length > 0) status = copy_extent(reader.spool_fd, start, length, to, kernel_copy, buffer);
    start = run.offset;
    length = bytes;
  });
  if (!status) return status;
  // The walk copies a stretch only on meeting a gap, so the last one is still pending here.
  if (length > 0) return copy_extent(reader.spool_fd, start, length, to, kernel_copy, buffer);
  return {};
}

// A slash would lead into another folder, and a zero byte would cut the path short when it is
// passed on as a C string.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<stdfs::path> store_failed(std::string_view name, const stdfs::path& folder, std::string_view e) {
  log::warn(kLogTarget, kStoreFailed, {{"name", name}, {"folder", folder}, {"e", e}});
  return std::nullopt;
}

}  // namespace

// Never destroyed, so a permit still held by a thread at process exit can be released.
// finish_inbound_file takes no permit itself; that is left to its caller.
FinishPermits& finish_permits() {
  static auto* permits = new FinishPermits();
  return *permits;
}

std::atomic<std::uint64_t>& finish_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The descriptor is -1 until join_writer has stored the spool, and it stays owned by the transfer.
SpoolReader spool_reader(const InboundTransfer& transfer) {
  return SpoolReader{&transfer.chunks, transfer.spool ? transfer.spool->fd() : -1};
}

// Both parts are views into the given name, which must outlive them. Joined again they give the
// whole name.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<stdfs::path> finish_inbound_file(const stdfs::path& folder, std::string_view name,
                                               const SpoolReader& reader) {
  // The begin step made the name safe; this keeps a caller's mistake from leaving the folder.
  if (!is_plain_name(name)) return store_failed(name, folder, kNotAFileName);

  const auto [stem, extension] = split_name(name);
  stdfs::path destination = folder / std::string(name);
  for (std::uint64_t n = 1;; ++n) {
    auto reserved = create_new(destination);
    // The empty file stays behind as a placeholder that keeps the name taken until the rename.
    if (reserved) {
      ::close(*reserved);
      break;
    }
    if (reserved.error() != std::errc::file_exists) return store_failed(name, folder, reserved.error().message());
    // With "a.txt" taken the next tries are "a (1).txt" and "a (2).txt".
    destination = folder / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension));
  }

  stdfs::path temporary;
  int out = -1;
  while (out < 0) {
    // The counter gives each try in this process a different number, such as "a.txt.7.part"; a
    // leftover file of that name just costs another round. The temporary file lies in the
    // destination's folder, so the rename stays within one directory.
    const auto k = finish_counter().fetch_add(1);
    temporary = destination;
    temporary += "." + std::to_string(k) + std::string(kPartExtension);
    auto made = create_new(temporary);
    if (made) {
      out = *made;
    } else if (made.error() != std::errc::file_exists) {
      // Only the placeholder exists so far, and it must not be left behind as an empty file.
      platform::remove_quietly(destination);
      return store_failed(name, folder, made.error().message());
    }
  }

  auto give_up = [&](std::string_view e) {
    platform::remove_quietly(temporary);
    platform::remove_quietly(destination);
    return store_failed(name, folder, e);
  };
  auto copied = copy_chunks(reader, out);
  // Closed before either result is looked at, so the descriptor is released on failure too. close
  // can report a write error that came late, so its result counts as part of the copy.
  const std::error_code close_error = ::close(out) == 0 ? std::error_code{} : last_error();
  if (!copied) return give_up(copied.error().text);
  if (close_error) return give_up(close_error.message());
  // What gets replaced is the placeholder made above.
  if (auto moved = platform::rename_replace(temporary, destination); !moved) return give_up(moved.error().message());
  mark_zone_identifier(destination);
  return destination;
}

}  // namespace kestrune::app::files
