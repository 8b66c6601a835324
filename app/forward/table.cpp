/*
 * Keeps the running forwards in one mutex-guarded map and builds the pages' list from it. Dropping
 * an entry aborts its session task, so entries are moved out under the lock and destroyed after it
 * is released. State and connection count sit behind shared pointers, which lets a session task
 * update them without the table lock. put and remove only change the map; stop and clear_all also
 * send the event, once the change is in place.
 */
#include "app/forward/table.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "app/account/account.hpp"
#include "app/forward/start.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/config/forward_ports.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/open_address.hpp"

namespace kestrune::app::forward {

namespace {

using core::json::Value;

struct Table {
  std::mutex mu;  // guards entries
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, ForwardEntry, std::less<>> entries;
};

Table& table() {
  // Kept to the end of the process: a session task may still be aborted from
  // another thread while statics are torn down.
  static Table* t = new Table();
  return *t;
}

std::filesystem::path ports_path(const shell::AppHandle& app) {
  return core::fs::data_file_path(core::fs::config_dir(app.env), core::config::kForwardsFileName);
}

void emit_changed(const shell::AppHandle& app) { shell::emit_all(app, kChangedEvent, Value(nullptr)); }

}  // namespace

// The extra 1 in the reserve is for the slash: "pc7" and "web" give "pc7/web", 3 + 1 + 3 = 7
// bytes.
std::string forward_key(std::string_view device_id, std::string_view service) {
  std::string key;
  key.reserve(device_id.size() + 1 + service.size());
  key.append(device_id).append("/").append(service);
  return key;
}

// Both members are copied under one lock, so state and error come from the same set call.
ForwardStatus::Snapshot ForwardStatus::get() const {
  std::scoped_lock lock(mu_);
  return Snapshot{state_, error_};
}

// Passing no error clears the one an earlier failure left.
void ForwardStatus::set(std::string state, std::optional<std::string> error) {
  std::scoped_lock lock(mu_);
  state_ = std::move(state);
  error_ = std::move(error);
}

// An entry without a status gives an empty state and a null error, and one without a counter gives
// 0 connections. The status is read once, so a row never mixes two writes.
Value entry_json(std::string_view key, const ForwardEntry& entry) {
  const ForwardStatus::Snapshot status = entry.status ? entry.status->get() : ForwardStatus::Snapshot{};
  Value::Object o;
  o.push_back({"key", Value(key)});
  o.push_back({"device_id", Value(entry.device_id)});
  o.push_back({"device_name", Value(entry.device_name)});
  o.push_back({"service", Value(entry.service)});
  o.push_back({"label", Value(entry.label)});
  o.push_back({"port", Value(entry.port)});
  o.push_back({"url", Value(std::string(kUrlPrefix) + std::to_string(entry.port))});
  o.push_back({"state", Value(status.state)});
  o.push_back({"error", status.error ? Value(*status.error) : Value(nullptr)});
  o.push_back({"connections", Value(entry.connections ? entry.connections->load() : std::uint64_t{0})});
  return Value(std::move(o));
}

// Rows are copied out under the table lock, then sorted and wrapped after it is released.
Value list() {
  std::vector<std::pair<std::string, Value>> rows;
  {
    Table& t = table();
    std::scoped_lock lock(t.mu);
    rows.reserve(t.entries.size());
    for (const auto& [key, entry] : t.entries) rows.emplace_back(entry.label, entry_json(key, entry));
  }
  // The map yields rows in key order and a stable sort keeps that for ties: "a/web" and "b/web",
  // both labelled "site", stay in that order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value::Array forwards;
  forwards.reserve(rows.size());
  for (auto& row : rows) forwards.push_back(std::move(row.second));
  Value::Object o;
  o.push_back({"forwards", Value(std::move(forwards))});
  return Value(std::move(o));
}

// The status lock is released when set returns, so a page that reads the list on the event is not
// held up by it and sees the new state.
void set_status(const shell::AppHandle& app, ForwardStatus& status, std::string_view state,
                std::optional<std::string> error) {
  status.set(std::string(state), std::move(error));
  emit_changed(app);
}

// Being listed is what counts: a forward in the idle or error state is still running.
bool running(std::string_view key) {
  Table& t = table();
  std::scoped_lock lock(t.mu);
  return t.entries.find(key) != t.entries.end();
}

void put(std::string key, ForwardEntry entry) {
  // Declared outside the locked block, so the older entry's destructor, which aborts its task,
  // runs after the unlock.
  std::optional<ForwardEntry> older;
  {
    Table& t = table();
    std::scoped_lock lock(t.mu);
    auto it = t.entries.find(key);
    if (it == t.entries.end()) {
      t.entries.emplace(std::move(key), std::move(entry));
    } else {
      // Moved out first, because assigning straight over the entry would make SessionTask abort
      // the old task here, under the lock.
      older.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
}

bool remove(std::string_view key) {
  std::optional<ForwardEntry> gone;
  {
    Table& t = table();
    std::scoped_lock lock(t.mu);
    auto it = t.entries.find(key);
    if (it == t.entries.end()) return false;
    // Moved out before the erase, which would otherwise abort the task while the lock is held.
    gone.emplace(std::move(it->second));
    t.entries.erase(it);
  }
  return true;
}

std::optional<std::uint16_t> port_of(std::string_view key) {
  Table& t = table();
  std::scoped_lock lock(t.mu);
  auto it = t.entries.find(key);
  if (it == t.entries.end()) return std::nullopt;
  return it->second.port;
}

void clear_all(const shell::AppHandle& app) {
  std::map<std::string, ForwardEntry, std::less<>> gone;
  {
    Table& t = table();
    std::scoped_lock lock(t.mu);
    // The swap empties the table in one step, so other threads see either all the entries or none
    // of these.
    gone.swap(t.entries);
  }
  // Cleared by hand so that the aborts come before the event and not at the end of the function.
  gone.clear();
  emit_changed(app);
}

std::optional<std::uint16_t> saved_port(const shell::AppHandle& app, std::string_view key) {
  return core::config::remembered_port(ports_path(app), key);
}

void remember_port(const shell::AppHandle& app, std::string_view key, std::uint16_t port) {
  core::config::remember_port(ports_path(app), key, port);
}

// The result of remove is ignored: stopping a forward that is already gone is no error and still
// sends the event and answers the list.
Value stop(const shell::AppHandle& app, std::string_view key) {
  (void)remove(key);
  emit_changed(app);
  return list();
}

Result<void, std::string> open(std::string_view key) {
  // port_of returns a copy, so the table lock is not held while the address is opened.
  const auto port = port_of(key);
  if (!port) return kestrune::err(i18n::tr_owned(kGoneKey));
  return platform::open_address(std::string(kUrlPrefix) + std::to_string(*port));
}

void install(const shell::AppHandle& app) {
  account::Account& account = account::state(app);
  // The hooks are read, changed in one member and written back whole, so the other hooks already
  // set are kept.
  account::Hooks hooks = account.hooks();
  hooks.clear_forwards = [app] { clear_all(app); };
  account.set_hooks(std::move(hooks));
}

// One call registers the start command as well. The list and open handlers work on the
// process-wide table alone, while stop keeps a copy of app for its event.
void register_forward_commands(commands::Registry& registry, const shell::AppHandle& app) {
  namespace rows = commands::rows;
  registry.set<rows::forwards_list>([]() -> core::runtime::Task<commands::Answer<rows::forwards_list>> {
    co_return commands::Reply{list().to_text()};
  });
  registry.set<rows::forward_stop>(
      [app](auto /*application*/, std::string key) -> core::runtime::Task<commands::Answer<rows::forward_stop>> {
        co_return commands::Reply{stop(app, key).to_text()};
      });
  registry.set<rows::forward_open>([](std::string key) -> core::runtime::Task<commands::Answer<rows::forward_open>> {
    auto opened = open(key);
    if (!opened) co_return kestrune::err(commands::AccountError::from_message(std::move(opened).error()));
    co_return commands::Reply::null();
  });
  register_start_command(registry, app);
}

}  // namespace kestrune::app::forward
