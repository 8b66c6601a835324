#pragma once
// Which display or window of the host a play session shows, and the host's
// window list. A display switch costs the host a new stream and the viewer
// program a restart, so one session switches at most once every 400 ms: a
// switch that comes sooner waits out the rest of that time, and of several
// waiting ones only the newest is carried out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_cmds/renderer_restart.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"

namespace kestrune::core::runtime {
class Clock;
}
namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_cmds {

inline constexpr std::string_view kSetPlayMonitorCommand = "set_play_monitor command";
inline constexpr std::string_view kNoPlaySessionForId = "set_play_monitor: no play session for id";
inline constexpr std::uint64_t kMonitorSwitchGapMs = 400;
inline constexpr auto kWindowListLimit = std::chrono::seconds(5);

// One session's entry of the process-wide switch gate.
struct MonitorSwitchEntry {
  std::optional<std::uint64_t> last_applied_ms;  // on the gate's clock
  std::optional<std::uint32_t> pending;
  std::uint64_t generation = 0;
  friend bool operator==(const MonitorSwitchEntry&, const MonitorSwitchEntry&) = default;
};

// The gate's clock and timers: the system's unless set (tests give a manual one).
void set_monitor_switch_clock(core::runtime::Clock* clock);
std::optional<MonitorSwitchEntry> monitor_switch_entry(std::uint64_t id);
// The session's entry gone (the stop of a play session calls it).
void forget_monitor_switch(std::uint64_t id);

// One switch: the change queued, then the viewer program restarted when it has a codec.
core::runtime::Task<void> apply_monitor_switch(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                               std::uint64_t id, std::uint32_t display_idx,
                                               RestartEnvironment env = {});

// Never fails: an unknown session is only logged, when the switch is carried out.
core::runtime::Task<void> set_play_monitor(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                           std::uint64_t id, std::uint32_t display_idx, RestartEnvironment env = {});

// Absent, null or 0: the display again.
core::runtime::Task<Result<void, std::string>> set_play_window(shell::AppHandle app,
                                                               std::shared_ptr<state::AppState> state,
                                                               std::uint64_t id, std::optional<std::int64_t> hwnd,
                                                               RestartEnvironment env = {});

// The host's windows in its order; empty when no answer came within 5 s of
// queueing the request or the answer was dropped.
core::runtime::Task<Result<std::vector<core::service::wire::WindowInfo>, std::string>> host_window_list(
    std::shared_ptr<state::AppState> state, std::uint64_t id);

void register_display_choice_commands(commands::Registry& registry, shell::AppHandle app,
                                      RestartEnvironment env = {});

}  // namespace kestrune::app::session_cmds
