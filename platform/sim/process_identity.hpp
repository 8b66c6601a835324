#pragma once
// Processes and installation files in memory, for the ordered checks: each
// process has an account, an image path and an initial environment; each
// path an entry (file, folder or link) with its owner and mode. Failures are
// set per process or per entry, with the system's codes.

#include <functional>
#include <map>
#include <mutex>

#include "platform/process_identity.hpp"

namespace kestrune::platform::sim {

class ProcessTable final : public ProcessInspector {
 public:
  // Holds "/" (root's, 0755) and nothing else.
  ProcessTable();

  struct Process {
    ProcessAccount account;
    std::string image;
    std::map<std::string, std::string> env;
    std::optional<OsError> account_error;
    std::optional<OsError> image_error;
    std::optional<OsError> env_error;
    // Runs once the image has been read (a test ends the process there).
    std::function<void()> after_image_read;
  };
  struct Entry {
    EntryStatus status;
    std::string link_target;  // for links
    std::optional<OsError> error;  // its status cannot be read (paths through it still resolve)
  };

  // A new process under `pid`; one that held the pid before has ended.
  void start(std::uint32_t pid, Process process);
  void end(std::uint32_t pid);
  // The process that runs the checks.
  void set_current(std::uint32_t pid);

  void add_file(const std::filesystem::path& path, std::uint32_t owner = 0, unsigned mode = 0755);
  void add_dir(const std::filesystem::path& path, std::uint32_t owner = 0, unsigned mode = 0755);
  void add_link(const std::filesystem::path& path, const std::filesystem::path& target);
  void set_entry_error(const std::filesystem::path& path, OsError error);
  void remove(const std::filesystem::path& path);

  Result<std::unique_ptr<ProcessHandle>, OsError> open(std::uint32_t pid) override;
  ProcessAccount current_account() override;
  Result<std::string, OsError> current_image() override;
  Result<FileIdentity, OsError> identify(const std::filesystem::path& path) override;
  Result<EntryStatus, OsError> entry_status(const std::filesystem::path& path) override;

  struct Slot {
    std::uint64_t generation = 0;
    bool alive = false;
    Process process;
  };

 private:
  friend class SimProcess;
  // Under mu_: `path` with the links among its leading parts followed (and the
  // last one too when `follow_last`).
  Result<std::filesystem::path, OsError> resolve(const std::filesystem::path& path, bool follow_last) const;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::uint32_t, Slot> processes_;
  std::uint64_t next_generation_ = 1;
  std::uint32_t current_ = 0;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::uint64_t> inodes_;
  std::uint64_t next_inode_ = 100;
};

}  // namespace kestrune::platform::sim
