#pragma once
// One launch of a terminal-only session: connect, authenticate, make sure
// the host offers terminals, attach a terminal client to the entry and carry
// its messages until the session ends. Every step is reported through the
// table; a stop, a relaunch or the window's end makes the run end silently.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/netwatch/netwatch.hpp"
#include "app/shell/app_handle.hpp"
#include "app/terminal_session/table.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::terminal_session {

inline constexpr std::chrono::seconds kAuthLimit{90};
inline constexpr std::chrono::seconds kIdleLimit{10};
inline constexpr std::chrono::seconds kPingPeriod{2};
inline constexpr std::size_t kOutgoingQueue = 1024;

inline constexpr std::string_view kOnlineKey = "err.online";
inline constexpr std::string_view kDeniedKey = "err.denied";
inline constexpr std::string_view kNoAnswerKey = "terminalOnly.noAnswer";
inline constexpr std::string_view kWrongPasswordKey = "terminalOnly.wrongPassword";
inline constexpr std::string_view kNoTerminalKey = "terminalOnly.noTerminal";
inline constexpr std::string_view kLostKey = "terminalOnly.lost";
inline constexpr std::string_view kHostEndedKey = "terminalOnly.hostEnded";
inline constexpr std::string_view kNetworkKey = "terminalOnly.network";

inline constexpr std::string_view kPolicyEvent = "play-policy";
inline constexpr std::string_view kConnectedLog = "terminal only: connected";
inline constexpr std::string_view kEndedLog = "terminal only: the session ended";

// What a test shortens or replaces; the defaults are the running program's.
struct RunOptions {
  core::runtime::Clock* clock = nullptr;      // none: the system clock
  netwatch::Watcher* watcher = nullptr;       // none: the process's watcher
  std::chrono::nanoseconds auth_limit = kAuthLimit;
  std::chrono::nanoseconds idle_limit = kIdleLimit;
  std::chrono::nanoseconds ping_period = kPingPeriod;
};

core::runtime::Task<std::optional<TerminalSessionState>> run(shell::AppHandle app, std::uint64_t id,
                                                             std::uint64_t generation, std::string target,
                                                             std::optional<std::string> password,
                                                             core::runtime::OneshotReceiver<bool> stop);
core::runtime::Task<std::optional<TerminalSessionState>> run_with(RunOptions options, shell::AppHandle app,
                                                                  std::uint64_t id, std::uint64_t generation,
                                                                  std::string target,
                                                                  std::optional<std::string> password,
                                                                  core::runtime::OneshotReceiver<bool> stop);

}  // namespace kestrune::app::terminal_session
