#pragma once
// The few file-system calls that atomic replacement and private folders need
// beyond std::filesystem: exclusive creation, flushing to disk, modes, and
// refusing symbolic links.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::platform {

using FsResult = Result<void, std::error_code>;

struct NewFileOptions {
  // Permission bits of the new file (still narrowed by the umask unless exact_mode).
  unsigned mode = 0666;
  bool exact_mode = false;
  // Refuse when the folder itself is a symbolic link.
  bool no_follow_dir = false;
  // Flushed to the disk before the answer; a file that need not outlive a crash skips it.
  bool sync = true;
};

// Creates `dir/name` exclusively (fails if anything of that name exists, links
// included), writes all bytes, flushes them to disk and closes it. On a
// failure after creation the file is removed. `dir` empty means the current folder.
FsResult write_new_file(const std::filesystem::path& dir, std::string_view name, ByteView bytes,
                        const NewFileOptions& options);

// Creates `dir` and its missing ancestors with `mode`; existing folders are fine.
FsResult create_dirs(const std::filesystem::path& dir, unsigned mode);

// Makes `dir` a folder only its owner can enter: creates it (and ancestors,
// 0700) when missing; an existing one of ours loses its group and other bits
// and keeps the owner's bits as the user set them (a 0500 folder stays 0500);
// refuses a symbolic link or a folder owned by someone else.
FsResult ensure_private_dir(const std::filesystem::path& dir);

// rename(2): replaces `to` atomically; a symbolic link at `to` is replaced, not followed.
FsResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// rename(2) that never replaces: EEXIST when anything has the name `to`.
// Where the file system cannot refuse atomically, a plain rename.
FsResult rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// link(2): `to` becomes a second name of the file `from`. A link at either
// name is not followed; EEXIST when anything has the name `to`.
FsResult hard_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether anything has this name, a dangling symbolic link included.
Result<bool, std::error_code> name_exists(const std::filesystem::path& p);

// Removes a file, ignoring the outcome (clean-up paths).
void remove_quietly(const std::filesystem::path& file);

// The permission bits of a path without following a final link (for checks).
Result<unsigned, std::error_code> mode_of(const std::filesystem::path& p);

// Appends the bytes to a file only its owner may read and write (created
// 0600 when missing), never through a symbolic link at its name.
FsResult append_private_file(const std::filesystem::path& file, ByteView bytes);

// Whether a final symbolic link in a path is followed.
enum class FinalLink : std::uint8_t { Refuse, Follow };

// The whole of a regular file of at most `max_bytes`, opened without
// following a final symbolic link (unless told to) and without blocking (a
// FIFO under the name cannot stall the reader). Anything else is an error:
// ELOOP for a link, EISDIR / EINVAL for other kinds, EFBIG when it is larger;
// with `own_only`, EPERM for a file of another user.
Result<std::string, std::error_code> read_small_regular_file(const std::filesystem::path& file, std::size_t max_bytes,
                                                             bool own_only = false,
                                                             FinalLink link = FinalLink::Refuse);

// The start of a regular file read into `out` (up to its size), opened as
// read_small_regular_file opens; answers the file's whole length, which may
// exceed what was read. Nothing of the file is left in scratch memory.
Result<std::uint64_t, std::error_code> read_regular_file_into(const std::filesystem::path& file,
                                                              std::span<std::uint8_t> out);

// A secret file of this user read as read_regular_file_into reads, with two
// more refusals and one repair: its folder is opened without following a
// symbolic link, a file of another user is refused unread, and group or
// other permission bits are taken away before anything is read.
struct OwnFileRead {
  std::uint64_t length = 0;  // as read_regular_file_into answers it
  unsigned mode_found = 0;   // the permission bits it had
  unsigned mode = 0;         // the bits it has now
};
struct OwnFileError {
  enum class Where : std::uint8_t { Folder, File };
  std::error_code code;
  Where where = Where::File;
  // Set when the file belongs to another user (code EPERM).
  std::optional<std::uint32_t> other_owner;
};
Result<OwnFileRead, OwnFileError> read_own_file_into(const std::filesystem::path& file, std::span<std::uint8_t> out);

long current_pid();

}  // namespace kestrune::platform
