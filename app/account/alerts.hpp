#pragma once
// Account alerts: live ones from the link, missed ones fetched after each
// welcome, the seen marker in account.json, the "account-alert" event, the
// desktop notifications and the two alert commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/text/rfc3339.hpp"

namespace kestrune::app::account::alerts {

inline constexpr std::string_view kTarget = "kestrune_app::account::alerts";
inline constexpr std::string_view kAlertEvent = "account-alert";
inline constexpr std::string_view kCannotReadMissedLog = "alerts: cannot read the missed alerts";
inline constexpr std::string_view kCannotNotifyLog = "alerts: cannot show a notification";
inline constexpr std::int64_t kRecentSeconds = 86400;

using Alerts = std::vector<core::json::Value>;
using core::text::WallTime;

// The wall clock and the notification sink; the machine's own unless a
// test manages its own.
struct AlertOutput {
  std::function<WallTime()> now;
  std::function<Result<void, std::string>(const std::string& title, const std::string& body)> notify;
};

WallTime wall_now(const shell::AppHandle& app);

void on_alert_frame(const shell::AppHandle& app, const core::json::Value& frame);
void spawn_fetch_missed(const shell::AppHandle& app);
core::runtime::Task<void> fetch_missed(shell::AppHandle app);

// The highest id among JSON integers within the signed 64-bit range.
std::optional<std::int64_t> highest_id(const Alerts& alerts);
void mark_seen(const shell::AppHandle& app, const Alerts& alerts);
void store_seen(const shell::AppHandle& app, std::int64_t id);

Alerts recent_from_others(Alerts alerts, const std::optional<std::string>& own_device_id, WallTime now);

void show(const shell::AppHandle& app, Alerts alerts);
void notify(const shell::AppHandle& app, const std::string& title, const std::string& body);

// Title and body of one notification; `now` is also the local "today".
std::optional<std::pair<std::string, std::string>> describe(const core::json::Value& alert, WallTime now);
std::string size_text(const core::json::Value* bytes);
std::string format_duration(std::chrono::nanoseconds span);
// "09:05" when `when` falls on the local date of `now`, else "Mar 5, 09:05".
std::string since_text(WallTime when, WallTime now);

// The hooks of the account link, installed at start-up.
void install(const shell::AppHandle& app);

}  // namespace kestrune::app::account::alerts

namespace kestrune::app::account {
void register_alert_commands(commands::Registry& registry, const shell::AppHandle& app);
}

namespace kestrune::app::state {
template <>
struct ManagedName<account::alerts::AlertOutput> {
  static constexpr std::string_view value = "kestrune_app::account::alerts::AlertOutput";
};
}  // namespace kestrune::app::state
