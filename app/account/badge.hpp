#pragma once
// The agent badge: while the account's AI agent works on this machine, a
// small window in the bottom-right corner shows "working", then "stopped"
// for a while after the work ends, then goes away. One process-wide state
// counts the activities; a task polls it every 500 ms while the badge
// shows, and every window change runs on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::badge {

inline constexpr std::string_view kBadgeTarget = "kestrune_app::account::badge";
inline constexpr std::string_view kBadgeLabel = "agent-badge";
inline constexpr std::string_view kBadgeEvent = "agent-badge";
inline constexpr std::string_view kBadgeUrl = "index.html";
inline constexpr std::string_view kBadgeTitleKey = "title.agentBadge";
inline constexpr std::string_view kBadgeOpenFailedLog = "agent badge window failed to open";
// Working for this long after the last activity ended, stopped until the second.
inline constexpr std::chrono::seconds kWorkingHold{8};
inline constexpr std::chrono::seconds kStoppedHold{45};
inline constexpr std::chrono::milliseconds kBadgeRound{500};
// Logical pixels.
inline constexpr int kSmallSide = 44;
inline constexpr int kWideWidth = 320;
inline constexpr int kWideHeight = 64;
inline constexpr int kCornerGap = 10;

enum class BadgeMode : unsigned char { Working, Stopped, Hidden };
std::string_view mode_name(BadgeMode mode);

struct BadgeState {
  std::uint64_t count = 0;  // activities in progress
  std::optional<core::runtime::MonoTime> last_end;
  bool task_running = false;
};

// The UI automation task in progress as JSON; null when none runs.
using UiTaskStatus = std::function<core::json::Value()>;

class Badge;

// One activity: made by begin_activity, ended when the guard goes, on
// every way out of its holder.
class BadgeActivity {
 public:
  BadgeActivity() = default;
  ~BadgeActivity();
  BadgeActivity(BadgeActivity&& other) noexcept : badge_(other.badge_) { other.badge_ = nullptr; }
  BadgeActivity& operator=(BadgeActivity&& other) noexcept;
  BadgeActivity(const BadgeActivity&) = delete;
  BadgeActivity& operator=(const BadgeActivity&) = delete;

 private:
  friend class Badge;
  explicit BadgeActivity(Badge* badge) : badge_(badge) {}
  Badge* badge_ = nullptr;
};

class Badge {
 public:
  explicit Badge(core::runtime::Clock& clock = core::runtime::system_clock());
  Badge(const Badge&) = delete;
  Badge& operator=(const Badge&) = delete;

  // Counts one activity and starts the badge task unless it runs.
  BadgeActivity begin_activity(const shell::AppHandle& app);
  // Forgets when the last activity ended: an idle badge closes at the next round.
  void clear_hold();
  // The mode to show; none when the badge is hidden now, which posts the
  // hidden step and ends the task.
  std::optional<BadgeMode> current_mode(const shell::AppHandle& app);

  // Set once the UI automation tasks exist; unset, no UI task runs.
  void set_ui_task_status(UiTaskStatus status);
  bool ui_task_running() const;
  // How a new badge task is started; unset, spawned on the runtime.
  void set_task_starter(std::function<void(const shell::AppHandle&, Badge&)> start);

  BadgeState state() const;
  core::runtime::Clock& clock() { return clock_; }

 private:
  friend class BadgeActivity;
  void end_activity();
  // Asks the hook outside hook_mu_.
  bool ui_running_now() const;

  core::runtime::Clock& clock_;
  // Guards state_; held while current_mode asks for the UI task and posts
  // the hidden step, so a begin racing the task's end either sees the task
  // still running or starts a new one.
  mutable std::mutex mu_;
  BadgeState state_;
  mutable std::mutex hook_mu_;  // guards ui_status_ and start_
  UiTaskStatus ui_status_;
  std::function<void(const shell::AppHandle&, Badge&)> start_;
};

// The process's badge.
Badge& process_badge();
BadgeActivity begin_activity(const shell::AppHandle& app);
void clear_hold();
// Installs clear_hold as the account's badge hold hook.
void install(const shell::AppHandle& app);

// Hands apply_mode to the main thread; nothing waits for it.
void post_mode(const shell::AppHandle& app, BadgeMode mode, Badge& badge = process_badge());
// Main thread: closes, opens or reshapes the window "agent-badge" for `mode`.
void apply_mode(const shell::AppHandle& app, BadgeMode mode, const Badge& badge = process_badge());
// Main thread: the badge window for `mode`; a failure is logged and left
// for the next change to try again.
void open_window(const shell::AppHandle& app, BadgeMode mode, const Badge& badge = process_badge());

// The badge task's memory between rounds: the last applied mode and UI flag.
class BadgeRounds {
 public:
  BadgeRounds(shell::AppHandle app, Badge& badge) : app_(std::move(app)), badge_(badge) {}
  // One round; false when the badge is hidden and the task ends.
  bool round();

 private:
  shell::AppHandle app_;
  Badge& badge_;
  BadgeMode last_mode_ = BadgeMode::Hidden;
  bool last_ui_ = false;
};

// The first round at once, then one every 500 ms until the badge hides.
core::runtime::Task<> run_task(shell::AppHandle app, Badge& badge);

}  // namespace kestrune::app::account::badge
