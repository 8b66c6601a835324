/*
 * Brings the stored tunnels into line with the server's list and keeps the tunnel socket in step
 * with the result. The hook goes through spawn_sync to sync_task, which awaits sync_server; that
 * requests the list, lets merge_server filter the store and build the view, and then runs
 * ensure_socket. The store is reached through with_store, while a second lock covers the choice to
 * start or stop. The merge has to come before the socket step, because that step reads the entries
 * and the unavailable flag the merge leaves behind.
 */
#include "app/account/tunnels/sync.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/account/account.hpp"
#include "app/account/tunnels/carry.hpp"
#include "kestrune-core/config/tunnels.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::account::tunnels {

namespace json = core::json;

namespace {

std::optional<std::string> signed_in_user(const shell::AppHandle& app) {
  if (!app.states || !app.states->try_get<Account>()) return std::nullopt;
  return state(app).user_id();
}

bool is_guest(const shell::AppHandle& app) {
  return app.states && app.states->try_get<Account>() && state(app).is_guest();
}

// Where the tunnel tasks run: the carrier's runtime when tests set one.
core::runtime::Executor executor_of(const shell::AppHandle& app) {
  std::shared_ptr<CarrySettings> s;
  if (app.states) s = app.states->try_get<CarrySettings>();
  return s && s->runtime ? core::runtime::executor(*s->runtime) : core::runtime::executor();
}

// Gives null for a non-object too, so callers can probe an answer of any shape. The pointer leads
// into `v` and lasts no longer than it.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

json::Value member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? *m : json::Value(nullptr);
}

// A missing member, the number 1 and the text "true" all count as false.
bool is_true(const json::Value* v) { return v && v->is_bool() && *v->if_bool(); }

// Serialises the start-or-stop decisions, so two syncs cannot both find no
// task and start two.
std::mutex& socket_step_lock() {
  // Allocated and never freed, so a task still running while statics are destroyed at exit can
  // lock it.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

// For a server list of an object with id "a", a null and a 5, and a stored "a" that serves the
// user, the result has two elements: the first with the stored URL as target, the second with only
// a null target. An entry with the right id that serves someone else leaves the target null.
json::Value with_local_targets(std::span<const json::Value> server, const Store& store, std::string_view user) {
  json::Value out = json::Value::array();
  for (const json::Value& t : server) {
    // Anything but an object or null cannot carry a target; the page gets objects only.
    if (!t.is_object() && !t.is_null()) continue;
    json::Value copy = t;
    json::Value target(nullptr);
    const json::Value* id = member(t, core::config::tunnels::kTunnelIdMember);
    if (id && id->is_string()) {
      for (const TunnelEntry& e : store.entries) {
        if (e.id == *id->if_string() && serves(e, user)) {
          target = json::Value(target_url(e.target));
          break;
        }
      }
    }
    copy.set("target", std::move(target));
    out.push_back(std::move(copy));
  }
  return out;
}

json::Value merge_server(const shell::AppHandle& app, bool available, std::string_view user,
                         std::span<const json::Value> server, const json::Value& answer) {
  json::Value tunnels = with_store(app, [&](Store& s) {
    s.unavailable = !available;
    // The loop below moves entries out of the store, so the old list is copied first for the
    // comparison that decides on saving.
    const std::vector<TunnelEntry> before = s.entries;
    std::vector<TunnelEntry> kept;
    kept.reserve(s.entries.size());
    for (TunnelEntry& e : s.entries)
      if (core::config::tunnels::keep_record(e, user, server)) kept.push_back(std::move(e));
    s.entries = std::move(kept);
    if (s.entries != before) save(app, s);
    // Built under the same lock and after the filtering, so no target comes from an entry just
    // dropped.
    return with_local_targets(server, s, user);
  });
  json::Value view = json::Value::object();
  view.set("available", available);
  view.set("domain", member_or_null(answer, "domain"));
  const json::Value* max = member(answer, "max_per_device");
  // A limit of 3 is passed on as 3; a missing one, or one as_u64 cannot read, becomes 8.
  const std::optional<std::uint64_t> limit = max ? max->as_u64() : std::nullopt;
  view.set("max_per_device", limit.value_or(kDefaultMaxPerDevice));
  view.set("usage", member_or_null(answer, "usage"));
  view.set("tunnels", std::move(tunnels));
  return view;
}

void ensure_socket(const shell::AppHandle& app) {
  // Held from the decision to the start or stop. The store lock alone would not do, since
  // with_store has returned by the time the socket is touched.
  std::scoped_lock step(socket_step_lock());
  std::optional<std::string> user = signed_in_user(app);
  if (is_guest(app)) user.reset();
  struct Decision {
    bool wanted = false;
    bool running = false;
  };
  const Decision d = with_store(app, [&](Store& s) {
    Decision out;
    out.running = s.socket_task.has_value();
    if (!user || s.unavailable) return out;
    for (const TunnelEntry& e : s.entries)
      if (e.enabled && serves(e, *user)) out.wanted = true;
    return out;
  });
  if (d.wanted) {
    if (!d.running) start_socket(app);
    return;
  }
  // Stops and forgets a stored task, then "off" (an event only when it was not off).
  stop_socket(app);
}

core::runtime::Task<Result<json::Value, AccountError>> sync_server(shell::AppHandle app) {
  auto answer = co_await request(app, "GET", std::string(kTunnelsPath));
  // A failed request returns before the store or the socket is touched, so both stay as they were.
  if (!answer) co_return kestrune::err(std::move(answer).error());
  const std::string user = signed_in_user(app).value_or("");
  const json::Value& a = answer.value();
  const bool available = is_true(member(a, "available"));
  const json::Value* list = member(a, "tunnels");
  // Static because `server` is a reference: both branches are lvalues of one type, so the list is
  // used in place without a copy.
  static const json::Value::Array kNone;
  const json::Value::Array& server = list && list->is_array() ? *list->if_array() : kNone;
  json::Value view = merge_server(app, available, user, server, a);
  ensure_socket(app);
  // Read after ensure_socket, so the view tells the state that call left.
  view.set("socket", std::string(socket_state_name(app)));
  json::Value service = json::Value::object();
  service.set("available", false);
  service.set("on", service_flag(app));
  service.set("online", false);
  view.set("service", std::move(service));
  co_return view;
}

core::runtime::Task<void> sync_task(shell::AppHandle app) {
  const std::optional<std::string> user = signed_in_user(app);
  if (!user) co_return;
  if (!any_for_user(app, *user)) co_return;
  auto view = co_await sync_server(app);
  if (!view) {
    core::log::info(kLogTarget, kNoListLog, {{"error", view.error().detail}});
    co_return;
  }
  emit(app, kTunnelsChangedEvent, json::Value(nullptr));
}

// sync_task takes the handle by value, so the task has its own after the caller's reference is
// gone.
void spawn_sync(const shell::AppHandle& app) { core::runtime::spawn(executor_of(app), sync_task(app), "tunnel sync"); }

void install_sync(const shell::AppHandle& app) {
  Account& account = state(app);
  // The current hooks are read, one is replaced and the set is written back; starting from an
  // empty Hooks would drop those installed elsewhere, such as the vault's.
  Hooks hooks = account.hooks();
  hooks.tunnels_sync = [](const shell::AppHandle& a) { spawn_sync(a); };
  account.set_hooks(std::move(hooks));
}

}  // namespace kestrune::app::account::tunnels
