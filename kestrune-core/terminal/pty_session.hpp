#pragma once
// The shell of one remote terminal: a login shell of the host's user on a
// pseudo terminal of the size the viewer asked for, with a clean
// environment, turned into a PtySession that the terminal host drives
// without ever blocking. Three threads per shell do the blocking work:
// "term-read" moves output into a queue of 4 blocks, "term-write" writes the
// queued input, "term-wait" waits for the end; each signals the host task's
// wake signal after every step.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "platform/pty.hpp"

namespace kestrune::core::terminal::pty {

inline constexpr std::string_view kTarget = "kestrune_core::terminal::host";
inline constexpr std::string_view kBorrowedRoot = "the host runs with borrowed root rights; no remote terminal";
inline constexpr std::string_view kRunsAsRoot = "terminal: the shell runs as root";
inline constexpr std::size_t kOutputBlocks = 4;
inline constexpr std::size_t kBlockMax = platform::pty::kReadMax;
inline constexpr std::string_view kTermValue = "xterm-256color";
inline constexpr std::string_view kColorTermValue = "truecolor";

// The program started in a new terminal.
struct ShellCommand {
  std::string program;            // an absolute path
  std::string arg0;               // what it sees as its name: "-" and its base name, a login shell
  std::vector<std::string> args;  // after arg0
  std::vector<std::string> env;   // the whole environment, "NAME=value" each, in order
  std::optional<std::string> cwd;  // none: the application's folder
};

// What default_shell reads: the application's environment, the account's
// shell from the password database, and how files are looked at.
struct ShellSources {
  std::vector<std::string> environment;  // "NAME=value" each
  std::optional<std::string> account_shell;
  std::function<bool(const std::string&)> executable;  // a regular file this process may run
  std::function<bool(const std::string&)> is_folder;
};
// This process's own.
ShellSources process_shell_sources();

// The account's login shell (else $SHELL, else /bin/sh) with the clean
// environment and then TERM and COLORTERM; the working folder is $HOME when
// it is a folder.
ShellCommand default_shell(const ShellSources& sources);
ShellCommand default_shell();

// Who this process runs as, for the check before a shell starts.
struct ShellIdentity {
  std::uint32_t real_uid = 0;
  std::uint32_t effective_uid = 0;
  std::uint32_t real_gid = 0;
  std::uint32_t effective_gid = 0;
  std::optional<std::string> sudo_uid;    // SUDO_UID
  std::optional<std::string> pkexec_uid;  // PKEXEC_UID
};
ShellIdentity process_identity();

// kBorrowedRoot when the rights are borrowed (set-id, or root on behalf of
// another user through sudo or pkexec); none otherwise.
std::optional<std::string> borrowed_root(const ShellIdentity& who);

// "exit:" and the code; 128 + the signal for a shell a signal ended; 1 for a failed wait.
std::string exit_text_of(const Result<platform::ExitStatus, platform::OsError>& waited);

// A queue of byte blocks between one of the threads and the host, closed
// from either side. Bounded (capacity > 0) or not.
class BlockQueue {
 public:
  explicit BlockQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room; false once the queue is closed (the block is dropped).
  bool push(Bytes block);
  // Waits for a block; none once the queue is closed and drained.
  std::optional<Bytes> pop();
  enum class Took : std::uint8_t { Block, Empty, Ended };
  Took try_pop(Bytes& out);
  // Nothing more goes in; what is queued can still be taken.
  void close();
  bool closed() const;
  // What is queued, in bytes.
  std::size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Bytes> blocks_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  std::size_t capacity_;
};

// What threads and host share of one shell.
struct ShellShared {
  BlockQueue output{kOutputBlocks};
  BlockQueue input{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> writer_ended{false};
  std::atomic<int> threads{0};  // of this shell, still running
  mutable std::mutex exit_mu;
  std::optional<std::string> exit;  // guarded by exit_mu; set once
};

enum class OutputTake : std::uint8_t { Block, Empty, Ended };

class PtySession {
 public:
  PtySession(std::unique_ptr<platform::pty::Console> console, std::unique_ptr<platform::pty::Killer> killer,
             std::shared_ptr<ShellShared> shared, std::uint32_t pid, std::uint16_t cols, std::uint16_t rows);
  // Stops the shell unless stopped, closes the master (a reader blocked in
  // read wakes), and lets the writer end after what is queued.
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // False when the writer has ended; the block is then dropped.
  bool send_input(Bytes block);
  OutputTake try_take_output(Bytes& block);
  std::uint64_t written() const { return shared_->written.load(); }
  std::optional<std::string> exit_text() const;
  // A failure is ignored.
  void resize(std::uint16_t cols, std::uint16_t rows);
  // Closes the output queue (the reader drains from then on), then hangs up
  // the shell's group; what still runs 2 s later is killed. Once.
  void stop();
  bool stopped() const { return stopped_; }

  std::uint32_t pid() const { return pid_; }
  // As opened, before the rise to 1.
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  const std::shared_ptr<ShellShared>& shared() const { return shared_; }

 private:
  std::unique_ptr<platform::pty::Console> console_;
  std::unique_ptr<platform::pty::Killer> killer_;
  std::shared_ptr<ShellShared> shared_;
  std::uint32_t pid_ = 0;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  bool stopped_ = false;
};

// Where spawn_shell gets its terminal, its children and its identity.
struct SpawnDeps {
  platform::pty::ChildStarter start;  // the media job's spawn
  platform::pty::PtySystem* ptys = &platform::pty::os_pty();
  std::function<ShellIdentity()> identity = process_identity;
};

// Opens a terminal of the size, starts the command on it and its three
// threads; an error text when any step fails (what was made is released).
Result<std::unique_ptr<PtySession>, std::string> spawn_shell(const ShellCommand& command, std::uint16_t cols,
                                                             std::uint16_t rows,
                                                             std::shared_ptr<runtime::Notify> wake,
                                                             const SpawnDeps& deps);

}  // namespace kestrune::core::terminal::pty
