/*
 * Registers this device with the account server and keeps its record there fresh. A registration
 * gathers name, version, permissions, key, wake data and inventory into one record, sends it
 * unless it is unchanged, and hands the answer to Account::apply_device_record. The registration
 * lock lets one run at a time, while the registering and consent_behind marks and the change count
 * catch permission changes made meanwhile. Refreshes, on a timer or on request, arrive through the
 * register_device hook, which start_device_registration installs.
 */
#include "app/account/device_registration.hpp"

#include <tuple>

#include "app/account/account.hpp"
#include "app/account/device_clock.hpp"
#include "app/account/device_name.hpp"
#include "app/account/key_proof.hpp"
#include "app/inventory/system_info.hpp"
#include "app/inventory/wake.hpp"
#include "app/state/app_state.hpp"
#include "app/version.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/interval.hpp"
#include "kestrune-core/runtime/oneshot.hpp"

namespace kestrune::app::account {

namespace json = core::json;
namespace log = core::log;

namespace {

std::shared_ptr<core::connection::Node> running_node(const shell::AppHandle& app) {
  if (!app.states) return nullptr;
  auto s = app.states->try_get<state::AppState>();
  if (!s || !s->node) return nullptr;
  return s->node->get();
}

// True only when the record asked for true and the answer holds an explicit false. A missing
// device or a missing flag does not count as a refusal.
bool permission_refused(const json::Value& record, const json::Value* device, std::string_view key) {
  const json::Value* asked = record.find(key);
  if (!asked || !asked->is_bool() || !*asked->if_bool()) return false;
  if (!device) return false;
  const json::Value* given = device->find(key);
  return given && given->is_bool() && !*given->if_bool();
}

json::Value device_of(const json::Value& answer) {
  const json::Value* d = answer.find("device");
  return d ? *d : json::Value();
}

std::optional<std::string> current_token(Account& acc) {
  auto s = acc.session();
  if (!s) return std::nullopt;
  return s->second;
}

// The system read, bounded; the last one in time when it is late or one is still running.
core::runtime::Task<json::Value> read_inventory(const shell::AppHandle& app) {
  // The blocking task keeps its own share of the facts, because it may still be running after this
  // coroutine has timed out and returned.
  const std::shared_ptr<DeviceFacts> shared = device_facts(app);
  DeviceFacts& facts = *shared;
  auto last_or_empty = [&facts] {
    std::scoped_lock lock(facts.mu);
    return facts.last ? *facts.last : json::Value::object();
  };
  bool expected = false;
  // The exchange lets a single read run at a time. A caller that finds one in progress gets the
  // last result at once, or an empty object if there has been none.
  if (!facts.system_info || !facts.reading.compare_exchange_strong(expected, true)) {
    log::info(kInventoryTarget, kInventoryLateLog);
    co_return last_or_empty();
  }
  auto [tx, rx] = core::runtime::make_oneshot<json::Value>();
  core::runtime::spawn_blocking([read = facts.system_info, shared, tx = std::make_shared<decltype(tx)>(std::move(tx))] {
    json::Value v = read();
    // The task clears the flag, not the waiter: after a timeout the read is still running and a
    // second one must not start beside it. Clearing it before the send means that whoever the
    // answer wakes can start the next read.
    shared->reading = false;
    tx->send(std::move(v));
  });
  auto got = co_await core::runtime::with_timeout(device_clock(app), kInventoryLimit, rx.receive());
  if (got && *got) {
    std::scoped_lock lock(facts.mu);
    // Only a read that finished in time is remembered; the blocking task does not store a late
    // one.
    facts.last = **got;
    co_return std::move(**got);
  }
  log::info(kInventoryTarget, kInventoryLateLog);
  co_return last_or_empty();
}

}  // namespace

// Managed facts take precedence. Otherwise all callers share one static object, so the reading
// flag and the last inventory hold for the whole process.
std::shared_ptr<DeviceFacts> device_facts(const shell::AppHandle& app) {
  if (app.states) {
    if (auto f = app.states->try_get<DeviceFacts>()) return f;
  }
  static const std::shared_ptr<DeviceFacts> machine = [] {
    auto f = std::make_shared<DeviceFacts>();
    f->system_info = [] { return account_agent::system_info("/"); };
    f->wake = [] { return wake::to_json(inventory::network_adapters("/")); };
    return f;
  }();
  return machine;
}

std::uint8_t protocol_version(const shell::AppHandle& app) {
  // The running node's version comes first; the environment decides only while there is no node.
  if (auto node = running_node(app)) return node->version();
  return core::connection::protocol_version_from_env();
}

bool is_usable_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<Result<void, AccountError>> register_device(shell::AppHandle app, bool always_send) {
  Account& acc = state(app);
  // Held until the coroutine ends, so the next registration compares its record with the finished
  // outcome of this one.
  const auto one_at_a_time = co_await acc.registration_lock().acquire();
  // 1.
  std::optional<std::string> relay_id = acc.with([](Account::Fields& f) { return f.relay_id; });
  // The id the account already knows is used first; otherwise the node is asked. If neither has
  // one, the record goes out without "relay_id".
  if (!relay_id) {
    if (auto node = running_node(app)) {
      if (auto id = co_await node->watch_relay_id()) relay_id = std::to_string(*id);
    }
  }
  // 2.
  json::Value record = json::Value::object();
  record.set("name", device_name(app));
  record.set("platform", std::string(kDevicePlatform));
  record.set("app_version", std::string(kAppVersion));
  record.set("protocol", static_cast<std::int64_t>(protocol_version(app)));
  // The flags, their count and the registering mark belong in one hold. A permission change then
  // either comes earlier and is in this record, or comes later, sees the mark and sets
  // consent_behind. Split apart, a change could slip between the two unnoticed.
  const auto [agent, shell, consent_as_of] = acc.with([](Account::Fields& f) {
    f.registering = true;
    return std::tuple{f.file.allow_agent, f.file.allow_shell, f.consent_changes};
  });
  // Once the mark is set, each way out has to clear it. This serves the failed requests; the
  // unchanged case and step 9 clear it in their own holds.
  const auto unanswered = [&acc] { acc.with([](Account::Fields& f) { f.registering = false; }); };
  record.set("allow_agent", agent);
  record.set("allow_shell", shell);
  if (relay_id) record.set("relay_id", *relay_id);
  record.set("public_key", identity_public_hex(app));
  // 3.
  const auto facts = device_facts(app);
  record.set("wake", facts->wake ? facts->wake() : wake::to_json({}));
  // 4.
  record.set("inventory", co_await read_inventory(app));
  // 5.
  if (!always_send) {
    const bool same = acc.with([&](Account::Fields& f) {
      const bool unchanged = f.last_device_record && *f.last_device_record == record;
      if (unchanged) f.registering = false;
      return unchanged;
    });
    if (same) co_return Result<void, AccountError>{};
  }
  // Remembered so that step 9 can tell whether the session is still the one this request was made
  // for.
  const std::optional<std::string> token = current_token(acc);
  // 6.
  json::Value sent = record;
  if (auto proof = co_await key_proof(app, std::string(kDeviceProofContext))) sent.set("proof", std::move(*proof));
  // 7.
  auto answer = co_await request(app, "PUT", std::string(kDevicesCurrentPath), std::move(sent));
  if (!answer) {
    unanswered();
    co_return kestrune::err(std::move(answer).error());
  }
  json::Value device = device_of(answer.value());
  // 8.
  if (permission_refused(record, &device, "allow_agent") || permission_refused(record, &device, "allow_shell")) {
    // Without this second attempt, apply_device_record would read the false as turned off in
    // another session and clear the local permission. If the second answer still says false, that
    // is what happens.
    auto again = co_await request(app, "PUT", std::string(kDevicesCurrentPath), record);
    if (!again) {
      unanswered();
      co_return kestrune::err(std::move(again).error());
    }
    device = device_of(again.value());
  }
  // 9. An answer for a session that has ended since describes another session's device.
  const bool same_session = acc.with([&](Account::Fields& f) {
    f.registering = false;
    // Both sides are optional, so signing out counts as a difference just as a new token does. The
    // stored record then stays as it was, and the answer is dropped below.
    if (f.file.token != token) return false;
    f.last_device_record = record;
    // The server now holds this device's current consent.
    if (consent_as_of == f.consent_changes) f.consent_behind = false;
    return true;
  });
  if (!same_session) co_return Result<void, AccountError>{};
  // 10.
  acc.apply_device_record(app, device, consent_as_of);
  // A consent change while this was on its way may have reached the server
  // first and been overwritten by the older value sent here: send again.
  if (acc.consent_changes() != consent_as_of) {
    // The installed hook starts a separate task. Awaiting register_device here would wait for the
    // registration lock that this coroutine still holds.
    if (auto h = acc.hooks(); h.register_device) h.register_device(app, true);
  }
  co_return Result<void, AccountError>{};
}

// For spawned tasks, which have no caller to return an error to: a failure ends in the log.
core::runtime::Task<void> update_device(shell::AppHandle app, bool always_send) {
  auto r = co_await register_device(app, always_send);
  if (!r) log::info(kTarget, kCannotUpdateLog, {{"error", r.error().detail}});
}

core::runtime::Task<void> rename_this_device(shell::AppHandle app) {
  Account& acc = state(app);
  // Both are read before the request, so a permission change during the rename makes the count
  // differ and the answer's flags are ignored.
  const auto [id, consent_as_of] =
      acc.with([](Account::Fields& f) { return std::pair{f.file.device_id, f.consent_changes}; });
  // Without an id that fits in a path there is nothing to PATCH. The full registration carries the
  // name as well, and its answer can supply the id.
  if (!id || !is_usable_device_id(*id)) {
    (void)co_await register_device(app, true);
    co_return;
  }
  json::Value body = json::Value::object();
  body.set("name", device_name(app));
  auto answer = co_await request(app, "PATCH", std::string(kDevicesPath) + *id, std::move(body));
  if (!answer) {
    log::info(kTarget, kCannotRenameLog, {{"error", answer.error().detail}});
    co_return;
  }
  acc.apply_device_record(app, device_of(answer.value()), consent_as_of);
}

// Runs without end. The first tick is used up before the loop, so the first refresh comes one
// period after the start. Passing false means an unchanged record is not sent.
core::runtime::Task<void> device_refresh_loop(shell::AppHandle app) {
  core::runtime::Interval interval(device_clock(app), kDeviceRefreshPeriod);
  co_await interval.tick();  // the first tick comes at once
  for (;;) {
    co_await interval.tick();
    // Through the hook the registration start installs, like every other
    // refresh request, so one place decides where the refresh runs.
    if (auto hooks = state(app).hooks(); hooks.register_device) hooks.register_device(app, false);
  }
}

void spawn_device_refresh(const shell::AppHandle& app, bool always_send) {
  // Nothing is started while signed out. The session can still end before the task gets its
  // answer, which the token check in register_device covers.
  if (!state(app).session()) return;
  core::runtime::spawn([app, always_send]() -> core::runtime::Task<> { co_await update_device(app, always_send); },
                       "device update");
}

void spawn_device_update(const shell::AppHandle& app, bool name_changed) {
  if (!state(app).session()) return;
  // A new name needs just a small PATCH; other changes go through the full record, which is sent
  // only if it differs from the last one.
  if (name_changed) {
    core::runtime::spawn([app]() -> core::runtime::Task<> { co_await rename_this_device(app); }, "device rename");
    return;
  }
  spawn_device_refresh(app, false);
}

void start_device_registration(const shell::AppHandle& app) {
  Account& acc = state(app);
  // The hooks are read, changed in one place and set back, so those installed by others survive.
  // This is done before the loop starts, as the loop reaches registration only through the hook.
  Hooks hooks = acc.hooks();
  hooks.register_device = [](const shell::AppHandle& a, bool force) { spawn_device_refresh(a, force); };
  acc.set_hooks(std::move(hooks));
  core::runtime::spawn([app]() -> core::runtime::Task<> { co_await device_refresh_loop(app); }, "device refresh");
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::account
