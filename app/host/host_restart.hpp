#pragma once
// Restarting this computer at a session's request (and the account agent's):
// the command of each system with its optional pre-check, the words for a
// refusal by the system, the "session" event that tells the local user, one
// restart at a time, and the session's request path with its rate limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/handler_contexts.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::host_restart {

inline constexpr std::string_view kLogTarget = "kestrune_app::host_restart";

inline constexpr std::string_view kSystemctlEnv = "KESTRUNE_SYSTEMCTL";
inline constexpr std::string_view kBusctlEnv = "KESTRUNE_BUSCTL";
inline constexpr std::string_view kDefaultSystemctl = "/usr/bin/systemctl";
inline constexpr std::string_view kDefaultBusctl = "/usr/bin/busctl";

inline constexpr std::string_view kWindowsNotice = "Kestrune: a remote session restarts this computer.";
inline constexpr std::string_view kMacScript = R"(tell application "System Events" to restart)";
inline constexpr std::string_view kPolkitRefusal =
    "The system asks for an administrator password to restart (polkit). Restart the computer on its screen.";
inline constexpr std::string_view kLogindRefusal = "This user cannot restart the computer: the system refused it (logind).";
inline constexpr std::string_view kInProgress = "A restart of this computer is in progress already.";
inline constexpr std::string_view kNoPlan = "Kestrune cannot restart this operating system.";
inline constexpr std::string_view kViewOnly = "This session can only view the computer, so it cannot restart it.";
inline constexpr std::string_view kTooSoon = "Wait a few seconds before you ask again.";

inline constexpr std::string_view kRestartsLog = "host restart: the computer restarts";
inline constexpr std::string_view kRefusedLog = "host restart: refused";
inline constexpr std::string_view kRequestedLog = "host restart requested by a session";

inline constexpr std::uint32_t kDelaySecs = 5;
inline constexpr std::chrono::seconds kReleaseAfter{120};
// A request is accepted when more than this many whole seconds passed since the last accepted one.
inline constexpr std::chrono::seconds kRequestGap{9};
inline constexpr std::size_t kOutputCap = 64 * 1024;
inline constexpr std::chrono::milliseconds kCommandLimit{30000};

// This system's name as the restart tasks pass it.
inline constexpr std::string_view kThisSystem = "linux";

struct RestartCheck {
  std::string program;
  std::vector<std::string> args;
  std::string expect;
  bool operator==(const RestartCheck&) const = default;
};

struct RestartPlan {
  std::string program;
  std::vector<std::string> args;
  std::optional<RestartCheck> check;
  // The command restarts at once: answered first, run on a task of its own 5 s later.
  bool deferred = false;
  bool operator==(const RestartPlan&) const = default;
};

// The name compared exactly, case included. On Linux the programs are the
// ones the two variables name, when set and not empty.
std::optional<RestartPlan> restart_plan(std::string_view os);

std::string_view restart_refusal_text(std::string_view check_output);

// The "session" event {"kind":"restart","peer","sid","detail"} to every window.
void emit_restart_event(const shell::AppHandle& app, std::string_view peer, std::uint64_t sid, std::string_view detail);

// One restart at a time, process-wide; false at start.
std::atomic<bool>& in_progress();

// Where the restart's timers run and its commands wait.
struct RestartTiming {
  core::runtime::Clock* clock = nullptr;      // none: the machine's
  core::runtime::Runtime* runtime = nullptr;  // none: the process's
  std::chrono::milliseconds command_limit = kCommandLimit;
};

// A detached task that clears the guard 120 s after it starts.
void release_later(RestartTiming timing = {});

// Runs the program to its end on the blocking pool: its standard output, or
// the error text.
core::runtime::Task<Result<std::string, std::string>> run_command(std::string program, std::vector<std::string> args,
                                                                  RestartTiming timing = {});
// The same on the calling thread.
Result<std::string, std::string> run_command_here(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit = kCommandLimit);

// The shared procedure: the delay in seconds when the restart is under way,
// else the refusal or failure text.
core::runtime::Task<Result<std::uint32_t, std::string>> restart_now(std::string who, RestartTiming timing = {});
// The same with the plan of the system named; restart_now passes this one's.
core::runtime::Task<Result<std::uint32_t, std::string>> restart_for(std::string os, std::string who,
                                                                    RestartTiming timing = {});

// The session's RestartHost callback: returns at once, starts one task.
void on_request(host::RestartContext& state, RestartTiming timing = {});
// One accepted request.
core::runtime::Task<> restart_task(host::RestartContext state, bool may_control, RestartTiming timing = {});

}  // namespace kestrune::app::host_restart
