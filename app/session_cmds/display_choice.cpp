/*
 * Changes which display or window a play session shows, and fetches the host's window list.
 * Monitor switches pass through a process-wide gate keyed by session id: the first goes out at
 * once, and those that follow too soon are held back until the gap has passed, with the latest
 * choice winning. A switch is sent on the session's change channel, and the renderer is then
 * respawned if a codec is known. Window choices skip the gate. The list travels back through a
 * oneshot whose sending half is queued to the session.
 */
#include "app/session_cmds/display_choice.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/session_cmds/answers.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/session_cmds/stream_controls.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::session_cmds {

namespace rows = commands::rows;
namespace log = core::log;
namespace change = play::stream_settings::change;
namespace wire = core::service::wire;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;

namespace {

// State shared by the set_play_monitor calls of all sessions. The map is reached under `mu`, and
// since an entry can be erased while a call sleeps, no reference into it may be kept across a
// wait.
struct Gate {
  std::mutex mu;  // never held across the sleep or a switch
  std::map<std::uint64_t, MonitorSwitchEntry> entries;
};

Gate& gate() {
  static Gate g;
  return g;
}

// Null means the system clock; clock() makes that choice on each call.
std::atomic<core::runtime::Clock*> gate_clock{nullptr};

core::runtime::Clock& clock() {
  auto* c = gate_clock.load();
  return c ? *c : core::runtime::system_clock();
}

// Milliseconds counted from the clock's default time point, so the values mean something only as
// differences between readings of the same clock.
std::uint64_t now_ms(const core::runtime::Clock& c) { return core::runtime::millis_between({}, c.now()); }

// An entry made for an id that names no session would otherwise stay for
// good: the table could grow without bound, and a later session with that id
// would start with a stale window. Removed unless a newer call owns it.
void drop_if_stray(const state::AppState& st, std::uint64_t id, std::uint64_t generation) {
  // Asked before the gate's lock is taken, so the session look-up does not run under `mu`.
  if (play::has_session(st, id)) return;
  auto& g = gate();
  std::scoped_lock hold(g.mu);
  auto it = g.entries.find(id);
  if (it != g.entries.end() && it->second.generation == generation) g.entries.erase(it);
}


template <class Row>
Task<Answer<Row>> window_list(StatePtr st, std::uint64_t id) {
  auto listed = co_await host_window_list(std::move(st), id);
  if (!listed) co_return kestrune::err(std::move(listed).error());
  co_return Reply::of(*listed);
}

}  // namespace

// The clock is borrowed, not owned. set_play_monitor keeps a reference to it across its sleep, so
// it has to outlive the calls already running, even after null has restored the system clock.
void set_monitor_switch_clock(core::runtime::Clock* c) { gate_clock.store(c); }

// Returns a snapshot, which later switches do not change.
std::optional<MonitorSwitchEntry> monitor_switch_entry(std::uint64_t id) {
  auto& g = gate();
  std::scoped_lock hold(g.mu);
  auto it = g.entries.find(id);
  if (it == g.entries.end()) return std::nullopt;
  return it->second;
}

// Also cancels a held-back switch, since the sleeping call finds no entry when it wakes. An
// unknown id is a no-op.
void forget_monitor_switch(std::uint64_t id) {
  auto& g = gate();
  std::scoped_lock hold(g.mu);
  g.entries.erase(id);
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Task<void> apply_monitor_switch(shell::AppHandle app, StatePtr state, std::uint64_t id, std::uint32_t display_idx,
                                RestartEnvironment env) {
  auto found = change_target(*state, id);
  if (!found) {
    log::warn(kSessionCmdsTarget, kNoPlaySessionForId, {{"id", id}});
    co_return;
  }
  StreamSettingsChange monitor = change::Monitor{display_idx};
  // A closed channel: the hold task has ended, and so has the session.
  if (!found->tx || !co_await found->tx.send(std::move(monitor))) co_return;
  // Respawning comes after the change is queued. With an empty codec the change is still sent, but
  // the renderer is left as it is.
  if (!found->codec.empty()) co_await respawn_renderer(std::move(app), state, id, found->codec, std::move(env));
}

// Suppose a switch was applied at 1000 ms, and calls for display 1 at 1040 and display 2 at 1060
// both fall inside the gap. Each sleeps for what is left of the gap since 1000. The first wakes to
// a generation that has moved on and applies nothing; the second still owns the entry and applies
// display 2.
Task<void> set_play_monitor(shell::AppHandle app, StatePtr state, std::uint64_t id, std::uint32_t display_idx,
                            RestartEnvironment env) {
  log::info(kSessionCmdsTarget, kSetPlayMonitorCommand, {{"id", id}, {"display_idx", display_idx}});
  auto& c = clock();
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> wait_ms;
  {
    auto& g = gate();
    std::scoped_lock hold(g.mu);
    auto& entry = g.entries[id];
    // Taken under the lock, so each call on this entry gets a higher number, and an unchanged
    // number after the sleep means no later call came in.
    generation = ++entry.generation;
    const std::uint64_t now = now_ms(c);
    if (entry.last_applied_ms) {
      // The subtraction is unsigned: a clock reading 4990 after a stamp of 5000 would wrap to a
      // huge value and open the gate. It counts as 0 instead, which gives the full wait.
      const std::uint64_t since = now > *entry.last_applied_ms ? now - *entry.last_applied_ms : 0;
      if (since < kMonitorSwitchGapMs) {
        entry.pending = display_idx;
        wait_ms = kMonitorSwitchGapMs - since;
      }
    }
    if (!wait_ms) {
      // Stamped before the switch is carried out, so a call arriving while that is still awaited
      // is already held back.
      entry.last_applied_ms = now;
      // A choice may still be pending if the gap has passed but its sleeper has not run yet; this
      // newer call replaces it.
      entry.pending.reset();
    }
  }
  if (!wait_ms) {
    // `state` is passed as a copy because drop_if_stray needs it afterwards.
    co_await apply_monitor_switch(app, state, id, display_idx, env);
    drop_if_stray(*state, id, generation);
    co_return;
  }
  co_await c.sleep_for(std::chrono::milliseconds(*wait_ms));
  std::optional<std::uint32_t> due;
  {
    auto& g = gate();
    std::scoped_lock hold(g.mu);
    auto it = g.entries.find(id);
    // Gone (the session stopped), overtaken by a newer call, or nothing held back.
    if (it != g.entries.end() && it->second.generation == generation && it->second.pending) {
      // Taking the choice out empties `pending`, and the new stamp starts the next gap from this
      // late switch, not from the one before it.
      due = std::exchange(it->second.pending, std::nullopt);
      it->second.last_applied_ms = now_ms(c);
    }
  }
  if (due) co_await apply_monitor_switch(app, state, id, *due, env);
  drop_if_stray(*state, id, generation);
}

Task<Result<void, std::string>> set_play_window(shell::AppHandle app, StatePtr state, std::uint64_t id,
                                                std::optional<std::int64_t> hwnd, RestartEnvironment env) {
  change::Window window;
  // No handle and a handle of 0 both leave `window` at its default, so they make the same choice.
  if (hwnd && *hwnd != 0) window.hwnd = *hwnd;
  co_return co_await send_change_and_respawn(std::move(app), std::move(state), id, std::move(window), std::move(env));
}

Task<Result<std::vector<wire::WindowInfo>, std::string>> host_window_list(StatePtr state, std::uint64_t id) {
  using Windows = std::vector<wire::WindowInfo>;
  // The queue is copied out of the session, so neither the send nor the wait for the answer runs
  // inside with_session.
  auto tx = play::with_session(*state, id, [](play::PlaySession& s) { return s.windows_query_queue; });
  if (!tx) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  auto [reply, answer] = core::runtime::make_oneshot<Windows>();
  // An empty or closed queue gives the same error as an unknown id.
  if (!*tx || !co_await tx->send(std::move(reply))) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  auto got = co_await core::runtime::with_timeout(core::runtime::system_clock(), kWindowListLimit, answer.receive());
  // An empty outer value is the time limit running out, and an empty inner one a reply half
  // dropped without an answer. Both give an empty list, which callers cannot tell from a host with
  // no windows.
  if (!got || !*got) co_return Windows{};
  co_return std::move(**got);
}

// The handlers use the `app` captured here and ignore the handle passed with each call. Captures
// are copied per call, since a handler can run many times.
void register_display_choice_commands(commands::Registry& registry, shell::AppHandle app, RestartEnvironment env) {
  registry.set<rows::set_play_monitor>(
      [app, env](commands::AppHandle, StatePtr st, std::uint64_t id, std::uint32_t display_idx) {
        // set_play_monitor reports no failure, so the page gets null even for an unknown id, and
        // only after any hold-back and switch have finished.
        return null_after<rows::set_play_monitor>(set_play_monitor(app, std::move(st), id, display_idx, env));
      });
  registry.set<rows::set_play_window>(
      [app, env](commands::AppHandle, StatePtr st, std::uint64_t id, std::optional<std::int64_t> hwnd) {
        return null_or_error<rows::set_play_window>(set_play_window(app, std::move(st), id, hwnd, env));
      });
  registry.set<rows::host_window_list>(
      [](StatePtr st, std::uint64_t id) { return window_list<rows::host_window_list>(std::move(st), id); });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_cmds
