#pragma once
// Who a process is, as the system knows it: its account, its image, its
// initial environment; and the files that an installation consists of.
//
// On Linux a process is opened as a pidfd plus its /proc folder, both taken
// before anything is read, so every answer is about the process that was
// opened; `confirm_alive` afterwards proves its id was not handed to another
// process in between. An image is /proc/PID/exe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/os_error.hpp"

namespace kestrune::platform {

struct ProcessAccount {
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  friend bool operator==(const ProcessAccount&, const ProcessAccount&) = default;
};

// One file, whatever path names it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// An entry of a path as it stands (a final symbolic link not followed).
struct EntryStatus {
  bool is_link = false;
  bool is_dir = false;
  std::uint32_t owner_uid = 0;
  unsigned mode = 0;  // permission bits with set-id and sticky bits (07777)
  friend bool operator==(const EntryStatus&, const EntryStatus&) = default;
};

inline constexpr unsigned kModeGroupWrite = 0020;
inline constexpr unsigned kModeOtherWrite = 0002;
inline constexpr unsigned kModeSticky = 01000;

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual std::uint32_t pid() const = 0;
  virtual Result<ProcessAccount, OsError> account() = 0;
  // The full path of the running image, as the system reports it (a deleted
  // image keeps its old path with a mark that names no file).
  virtual Result<std::string, OsError> image_path() = 0;
  // One variable of the environment the process started with; nothing when it
  // had none of that name.
  virtual Result<std::optional<std::string>, OsError> initial_env(std::string_view name) = 0;
  // NoSuchProcess once the process has ended.
  virtual Result<void, OsError> confirm_alive() = 0;
};

class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  virtual Result<std::unique_ptr<ProcessHandle>, OsError> open(std::uint32_t pid) = 0;
  virtual ProcessAccount current_account() = 0;
  virtual Result<std::string, OsError> current_image() = 0;
  // The file a path names, following links.
  virtual Result<FileIdentity, OsError> identify(const std::filesystem::path& path) = 0;
  virtual Result<EntryStatus, OsError> entry_status(const std::filesystem::path& path) = 0;
};

// The running system's processes and files.
ProcessInspector& os_processes();

}  // namespace kestrune::platform
