/*
 * Brings account alerts to the page and to desktop notifications, and serves the alert commands.
 * Alerts arrive as frames pushed over the link or through fetch_missed(), which asks for those
 * after the stored mark; install() hooks both into the Account. Either way mark_seen() raises the
 * mark before show() emits the alerts and notifies. The mark, alert_seen, lives in the account
 * record, so a later start resumes from it.
 */
#include "app/account/alerts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/notify.hpp"

// GCC 12 misreads the sized delete of the tasks' coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::account::alerts {

namespace json = core::json;
namespace log = core::log;
using core::runtime::Task;

namespace {

constexpr std::uint16_t kNotFound = 404;

// Null means that no AlertOutput is managed; wall_now() and notify() then use the system clock and
// the platform's notifications.
const AlertOutput* output_of(const shell::AppHandle& app) {
  if (!app.states) return nullptr;
  auto out = app.states->try_get<AlertOutput>();
  return out ? out.get() : nullptr;
}

// The search resumes after the inserted value, so a value that contains the placeholder is not
// expanded again: a device named "{name}" is inserted once and the loop ends.
std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::optional<WallTime> time_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return core::text::parse_rfc3339(*m->if_string());
}

std::tm local_tm(WallTime t) {
  // floor rounds down, also for times before 1970, where a plain cast would round a fraction up to
  // the next second.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

bool is_int64(const json::Value& v) {
  const auto* n = v.if_number();
  return n && n->is_integer() && v.as_i64().has_value();
}

}  // namespace

WallTime wall_now(const shell::AppHandle& app) {
  if (const AlertOutput* out = output_of(app); out && out->now) return out->now();
  return std::chrono::system_clock::now();
}

// Ids that are missing, not integers or too large for int64 are skipped: 7, "9" and 12 give 12.
// With no usable id the result is none, and mark_seen() then leaves the mark alone.
std::optional<std::int64_t> highest_id(const Alerts& alerts) {
  std::optional<std::int64_t> best;
  for (const auto& a : alerts) {
    const json::Value* id = a.find("id");
    if (!id || !is_int64(*id)) continue;
    const std::int64_t v = *id->as_i64();
    if (!best || v > *best) best = v;
  }
  return best;
}

void mark_seen(const shell::AppHandle& app, const Alerts& alerts) {
  const auto top = highest_id(alerts);
  if (!top) return;
  Account& account = state(app);
  account.with([&](Account::Fields& f) {
    // The mark only moves up here. With 12 stored, a list topping out at 10 changes nothing and
    // saves nothing; comparing and saving under one lock keeps two threads from lowering it.
    if (f.file.alert_seen && *f.file.alert_seen >= *top) return;
    f.file.alert_seen = *top;
    account.save(f);
  });
}

// Writes the id without comparing. The first fetch needs this to store 0 for an empty list, which
// mark_seen() would skip.
void store_seen(const shell::AppHandle& app, std::int64_t id) {
  Account& account = state(app);
  account.with([&](Account::Fields& f) {
    f.file.alert_seen = id;
    account.save(f);
  });
}

// Drops alerts raised by this device and those too old to matter. Without an own id nothing is
// dropped for its device, and an alert that names no device is kept.
Alerts recent_from_others(Alerts alerts, const std::optional<std::string>& own_device_id, WallTime now) {
  Alerts kept;
  for (auto& a : alerts) {
    if (own_device_id) {
      const json::Value* dev = a.find("device_id");
      if (dev && dev->is_string() && *dev->if_string() == *own_device_id) continue;
    }
    const auto created = time_member(a, "created_at");
    if (!created) continue;
    // An age of exactly kRecentSeconds is already too old. A creation time ahead of this clock
    // gives a negative age and passes.
    if (now - *created >= std::chrono::seconds{kRecentSeconds}) continue;
    kept.push_back(std::move(a));
  }
  return kept;
}

// Gives one unit, rounded down: 5400 seconds is "1 hour" and 172800 is "2 days". Anything under a
// minute, and a negative span from clocks that disagree, reads "1 minute".
std::string format_duration(std::chrono::nanoseconds span) {
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  std::int64_t n = 1;
  std::string_view unit = "minute";
  if (s < 0) {
    n = 1;
  } else if (s >= 86400) {
    n = s / 86400;
    unit = "day";
  } else if (s >= 3600) {
    n = s / 3600;
    unit = "hour";
  } else {
    n = std::max<std::int64_t>(1, s / 60);
  }
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

// Uses decimal units: 1,500,000,000,000 bytes is "1.5 TB" and 250,000,000,000 is "250 GB". The
// unit is chosen before rounding, so 999,600,000,000 reads "1000 GB". A missing or unusable count
// reads "0.0 GB".
std::string size_text(const json::Value* bytes) {
  std::uint64_t count = 0;
  if (bytes && bytes->if_number() && bytes->if_number()->is_integer() && bytes->as_u64()) count = *bytes->as_u64();
  const double g = static_cast<double>(count) / 1'000'000'000.0;
  if (g >= 1000) return fmt::format("{:.1f} TB", g / 1000);
  if (g >= 10) return fmt::format("{:.0f} GB", g);
  return fmt::format("{:.1f} GB", g);
}

std::string since_text(WallTime when, WallTime now) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm w = local_tm(when);
  const std::tm n = local_tm(now);
  const std::string clock = fmt::format("{:02}:{:02}", w.tm_hour, w.tm_min);
  // Year and day of the year are compared in local time: the same day shows only "14:07", another
  // day "Mar 5, 14:07".
  if (w.tm_year == n.tm_year && w.tm_yday == n.tm_yday) return clock;
  return fmt::format("{} {}, {}", kMonths[w.tm_mon], w.tm_mday, clock);
}

// Gives a title and body, or none for an alert without a text kind or with a kind not handled
// here. Missing details do not drop the alert: the name becomes "A device" and an unreadable time
// leaves its place empty.
std::optional<std::pair<std::string, std::string>> describe(const json::Value& alert, WallTime now) {
  static const json::Value kNull;
  const json::Value* d = alert.find("detail");
  const json::Value& detail = d ? *d : kNull;
  const json::Value* name_v = detail.find("name");
  const std::string name = name_v && name_v->is_string() ? *name_v->if_string() : std::string("A device");
  const json::Value* kind_v = alert.find("kind");
  if (!kind_v || !kind_v->is_string()) return std::nullopt;
  const std::string& kind = *kind_v->if_string();
  if (kind == "offline") {
    const auto since = time_member(detail, "since");
    return std::pair{replaced(i18n::tr_owned("alert.offline.title"), "{name}", name),
                     replaced(i18n::tr_owned("alert.offline.body"), "{since}", since ? since_text(*since, now) : "")};
  }
  if (kind == "online") {
    const auto since = time_member(detail, "offline_since");
    std::string body = since ? replaced(i18n::tr_owned("alert.online.body"), "{time}", format_duration(now - *since))
                             : std::string();
    return std::pair{replaced(i18n::tr_owned("alert.online.title"), "{name}", name), std::move(body)};
  }
  if (kind == "disk_low") {
    const json::Value* mount = detail.find("mount");
    std::string body = i18n::tr_owned("alert.disk.body");
    body = replaced(std::move(body), "{mount}", mount && mount->is_string() ? *mount->if_string() : std::string());
    body = replaced(std::move(body), "{free}", size_text(detail.find("free_bytes")));
    body = replaced(std::move(body), "{total}", size_text(detail.find("total_bytes")));
    return std::pair{replaced(i18n::tr_owned("alert.disk.title"), "{name}", name), std::move(body)};
  }
  return std::nullopt;
}

void notify(const shell::AppHandle& app, const std::string& title, const std::string& body) {
  const AlertOutput* out = output_of(app);
  Result<void, std::string> shown = out && out->notify ? out->notify(title, body) : platform::notify::show(title, body);
  if (!shown) log::info(kTarget, kCannotNotifyLog, {{"error", shown.error()}});
}

// The page gets every alert passed in; the setting only decides about desktop notifications, which
// count as wanted when no AppState is managed.
void show(const shell::AppHandle& app, Alerts alerts) {
  json::Value payload = json::Value::array();
  for (const auto& a : alerts) payload.push_back(a);
  emit(app, kAlertEvent, payload);
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  const bool wanted =
      st ? st->settings->with([](const core::config::Config& c) { return c.alert_notifications; }) : true;
  if (!wanted) return;
  const WallTime now = wall_now(app);
  std::vector<std::pair<std::string, std::string>> described;
  for (const auto& a : alerts) {
    if (auto d = describe(a, now)) described.push_back(std::move(*d));
  }
  // Up to three are shown one by one, more become a single notification with the count and one
  // title per line. Only described alerts count, so four alerts with one of an unknown kind still
  // give three notifications.
  if (described.size() <= 3) {
    for (const auto& [title, body] : described) notify(app, title, body);
    return;
  }
  std::string body;
  for (const auto& [title, _] : described) {
    if (!body.empty()) body += '\n';
    body += title;
  }
  notify(app, replaced(i18n::tr_owned("alert.many"), "{n}", std::to_string(described.size())), body);
}

void on_alert_frame(const shell::AppHandle& app, const json::Value& frame) {
  const json::Value* alert = frame.find("alert");
  if (!alert) return;
  // Marked before showing, so a later fetch asks only for alerts after this one. Unlike fetched
  // alerts, a pushed one is not filtered by age or device.
  mark_seen(app, Alerts{*alert});
  show(app, Alerts{*alert});
}

Task<void> fetch_missed(shell::AppHandle app) {
  const auto seen = state(app).with([](Account::Fields& f) { return f.file.alert_seen; });
  auto answer = co_await request(app, "GET", fmt::format("/v1/alerts?after={}&limit=20", seen.value_or(0)));
  if (!answer) {
    // A 404 is passed over without a log line; other failures are logged, and the mark stays, so
    // the next fetch asks for the same alerts again.
    if (answer.error().status != kNotFound) log::info(kTarget, kCannotReadMissedLog, {{"error", answer.error().detail}});
    co_return;
  }
  Alerts list;
  if (const json::Value* a = answer.value().find("alerts"); a && a->is_array()) list = *a->if_array();
  // With no mark yet, the current top id is stored and nothing is shown, so a first start does not
  // announce old alerts. Storing 0 for an empty list makes the next fetch an ordinary one.
  if (!seen) {
    store_seen(app, highest_id(list).value_or(0));
    co_return;
  }
  if (list.empty()) co_return;
  // The whole list is marked before filtering, so alerts dropped below as old or this device's own
  // are not fetched again.
  mark_seen(app, list);
  std::reverse(list.begin(), list.end());
  const auto own = state(app).with([](Account::Fields& f) { return f.file.device_id; });
  Alerts recent = recent_from_others(std::move(list), own, wall_now(app));
  if (!recent.empty()) show(app, std::move(recent));
}

void spawn_fetch_missed(const shell::AppHandle& app) { core::runtime::spawn(fetch_missed(app), "missed alerts"); }

void install(const shell::AppHandle& app) {
  Account& account = state(app);
  // Changes two hooks in a copy and writes the whole set back, keeping the others. Installers that
  // work this way must run one after another, or the later write would undo the earlier one.
  Hooks hooks = account.hooks();
  hooks.alerts_fetch_missed = [](const shell::AppHandle& a) { spawn_fetch_missed(a); };
  hooks.alert_frame = [](const shell::AppHandle& a, const json::Value& frame) { on_alert_frame(a, frame); };
  account.set_hooks(std::move(hooks));
}

}  // namespace kestrune::app::account::alerts

namespace kestrune::app::account {

namespace rows = commands::rows;
using commands::Answer;
using commands::Reply;

namespace {

constexpr std::size_t kAlertDeviceIdLength = 36;

// The id goes into the request path, so only 36 hex digits or hyphens pass; where the hyphens
// stand is not checked.
bool alert_device_id_ok(std::string_view id) {
  return id.size() == kAlertDeviceIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

core::runtime::Task<Answer<rows::account_alerts>> alerts_answer(shell::AppHandle app) {
  auto r = co_await request(app, "GET", "/v1/alerts?limit=20");
  if (!r) {
    // A 404 is answered with an empty list, so the page sees no alerts instead of an error.
    if (r.error().status == 404) co_return Reply::of(core::json::Value::array());
    co_return kestrune::err(std::move(r).error());
  }
  const core::json::Value* a = r.value().find("alerts");
  co_return Reply::of(a ? *a : core::json::Value());
}

core::runtime::Task<Answer<rows::account_device_alerts>> device_alerts_answer(shell::AppHandle app, std::string id,
                                                                               std::optional<bool> offline,
                                                                               std::optional<bool> disk) {
  if (!alert_device_id_ok(id)) co_return kestrune::err(AccountError::from_message("Unknown device."));
  core::json::Value body = core::json::Value::object();
  // Only the switches the page gave are sent; one left unset is absent from the body, not sent as
  // false.
  if (offline) body.set("alert_offline", *offline);
  if (disk) body.set("alert_disk", *disk);
  auto r = co_await request(app, "PATCH", "/v1/devices/" + id, std::move(body));
  if (!r) co_return kestrune::err(std::move(r).error());
  const core::json::Value* d = r.value().find("device");
  co_return Reply::of(d ? *d : core::json::Value());
}

}  // namespace

void register_alert_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::account_alerts>([app](commands::AppHandle) { return alerts_answer(app); });
  registry.set<rows::account_device_alerts>(
      [app](commands::AppHandle, std::string id, std::optional<bool> offline, std::optional<bool> disk) {
        return device_alerts_answer(app, std::move(id), offline, disk);
      });
}

}  // namespace kestrune::app::account
