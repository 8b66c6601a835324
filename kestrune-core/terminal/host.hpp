#pragma once
// The terminal host of one incoming session: one task that owns every
// terminal the viewer opened, each a shell on a pty (pty_session.hpp) behind
// a reliable stream with the terminal parameters. It takes the session's
// terminal messages from a queue of 512, moves bytes between the streams and
// the shells, asks the policy before a shell starts and while terminals are
// open, and reports every open, close and refusal. Its hooks are plain
// functions: the task knows nothing of the application.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/forward/reliable_stream.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/terminal/access.hpp"
#include "kestrune-core/terminal/pty_session.hpp"

namespace kestrune::core::terminal {

namespace wire = service::wire;

inline constexpr std::string_view kHostTarget = "kestrune_core::terminal::host";
inline constexpr std::string_view kLogOpened = "terminal opened";
inline constexpr std::string_view kLogRefused = "terminal refused";
inline constexpr std::string_view kLogSpawnFailed = "terminal: the shell did not start";
inline constexpr std::string_view kLogShellEnded = "terminal: the shell ended";
inline constexpr std::string_view kLogPolicyCloses = "terminal: the policy closes the terminal";
inline constexpr std::string_view kLogClosed = "terminal closed";

inline constexpr std::size_t kMaxOpenTerminals = 4;
inline constexpr std::size_t kMaxTerminalIds = 1024;
inline constexpr std::size_t kHostQueueCapacity = 512;
inline constexpr std::uint64_t kPolicyCheckMs = 250;
inline constexpr std::uint64_t kShellEndGraceMs = 500;
inline constexpr std::uint64_t kCloseLimitMs = 10'000;

inline constexpr std::string_view kReasonLimit = "limit";
inline constexpr std::string_view kReasonClosed = "closed";
inline constexpr std::string_view kReasonLost = "lost";
inline constexpr std::string_view kReasonSession = "session";
inline constexpr std::string_view kSpawnPrefix = "spawn:";

using SpawnResult = Result<std::unique_ptr<pty::PtySession>, std::string>;

struct TerminalHostHooks {
  // Why this session may not have a terminal now; none: it may.
  std::function<std::optional<std::string>()> policy;
  // Starts a shell of the size, signalling the task's wake signal.
  std::function<SpawnResult(std::uint16_t cols, std::uint16_t rows, std::shared_ptr<runtime::Notify> wake)> spawn;
  std::function<void(const TerminalAccess&)> access;
};

using HostSender = runtime::Sender<wire::DataMsg>;
using HostReceiver = runtime::Receiver<wire::DataMsg>;

class TerminalHost;

// Where the task runs and what time it reads; the process's own by default.
struct HostOptions {
  std::optional<runtime::Executor> executor;
  runtime::Clock* clock = nullptr;              // timers; none: the system clock
  runtime::MillisClock* millis = nullptr;       // now_ms; none: the process's
  std::optional<std::uint32_t> seed;            // the order the sources are looked at
  // Called after each turn (a benchmark watches the buffers with it).
  std::function<void(const TerminalHost&)> after_turn;
};

// Makes the queue, starts the task and answers the queue's sending end; the
// task ends when every sending end is gone or the session's queue closes.
HostSender host_new(TerminalHostHooks hooks, HostSender session, HostOptions options = {});

// The task itself, for callers that run it on their own.
runtime::Task<> host_run(HostReceiver queue, HostSender session, TerminalHostHooks hooks, HostOptions options);

// One open terminal.
struct HostTerminal {
  forward::ReliableStream stream;
  std::unique_ptr<pty::PtySession> pty;
  Bytes current_block;
  std::size_t current_pos = 0;
  std::optional<std::string> end_reason;
  std::optional<std::uint64_t> exit_seen_at;
  std::optional<std::uint64_t> closing_since;
  std::uint64_t last_written = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool output_ended = false;
  bool peer_close_handled = false;
};

// The task's state and the steps of one turn, apart from the waiting.
class TerminalHost {
 public:
  explicit TerminalHost(TerminalHostHooks hooks, std::shared_ptr<runtime::Notify> wake = nullptr);

  void handle_message(wire::DataMsg message, std::uint64_t now);
  // Steps 5 to 8 of a turn: the policy check, the pumps, the timers and the
  // removals. Messages for the viewer gather in outgoing().
  void run_turn(std::uint64_t now);
  // When the task must run again; none without a terminal.
  std::optional<std::uint64_t> deadline(std::uint64_t now) const;
  std::vector<wire::DataMsg> take_outgoing();
  // The session ended: every shell stopped, every terminal reported closed
  // with "session", nothing sent or logged.
  void end_session();

  const std::map<std::uint32_t, HostTerminal>& terminals() const { return terminals_; }
  const std::shared_ptr<runtime::Notify>& wake() const { return wake_; }
  // Shell output held for one terminal: its stream's send queue, the rest of
  // the current block and the pty's queued blocks.
  static std::size_t held_output(const HostTerminal& t);

 private:
  void open(const wire::TermOpen& m, std::uint64_t now);
  void refuse(std::uint32_t id, std::string reason, bool report);
  std::optional<std::string> pump(std::uint32_t id, HostTerminal& t, std::uint64_t now);
  void start_close(HostTerminal& t, const std::string& reason, std::uint64_t now);
  void close_all_for_policy(const std::string& reason, std::uint64_t now);
  std::optional<std::string> policy() const;
  void report(const TerminalAccess& change) const;

  TerminalHostHooks hooks_;
  std::shared_ptr<runtime::Notify> wake_;
  std::map<std::uint32_t, HostTerminal> terminals_;
  std::set<std::uint32_t> used_ids_;
  std::vector<wire::DataMsg> outgoing_;
  std::uint64_t next_policy_check_ = 0;
};

}  // namespace kestrune::core::terminal
