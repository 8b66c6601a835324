/*
 * Keeps the entries of all terminal sessions behind one mutex and starts the task of each launch.
 * A launch raises the entry's generation, fires the previous stop and spawns a task that runs the
 * runner, reports its last state and clears the entry's client and stop. Such a task passes its
 * generation to emit_state, attach_client and finish, which do nothing once the entry has a newer
 * one or is gone. The mutex is not recursive, so emit_state must be called with it released.
 */
#include "app/terminal_session/table.hpp"

#include <mutex>
#include <utility>

#include "app/i18n/tr.hpp"
#include "app/terminal_session/run.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::terminal_session {

namespace {

using core::json::Value;

struct Table {
  std::mutex mu;  // guards entries and runner
  std::map<std::uint64_t, TerminalOnlyEntry> entries;
  Runner runner;
};

// Made on first use and never destroyed: a task may still report while the process exits.
Table& table() {
  static Table* t = new Table();
  return *t;
}

// The state goes through its own JSON text, so the event has the same form as state_text. An id of
// 7 gives an object with id 7 and the state under conn, or null there if the text does not parse.
Value event_payload(std::uint64_t id, const TerminalSessionState& s) {
  auto conn = Value::parse(state_text(s));
  Value out = Value::object();
  out.set("id", Value(id));
  out.set("conn", conn ? std::move(conn).value() : Value(nullptr));
  return out;
}

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<> launched(Runner runner, shell::AppHandle app, std::uint64_t id, std::uint64_t generation,
                               std::string target, std::optional<std::string> password,
                               core::runtime::OneshotReceiver<bool> stop) {
  // The runner is a parameter of this coroutine and so lives as long as the task it made, which
  // matters when it is a lambda with captures.
  auto running = runner(app, id, generation, std::move(target), std::move(password), std::move(stop));
  std::optional<TerminalSessionState> last = co_await std::move(running);
  // None means stopped or superseded, and then no event goes out.
  if (last) emit_state(app, id, generation, std::move(*last));
  finish(id, generation);
}

#pragma GCC diagnostic pop

}  // namespace

TerminalSessionState plain_state(std::string_view state, std::string error) {
  TerminalSessionState s;
  s.state = std::string(state);
  s.error = std::move(error);
  return s;
}

std::string state_text(const TerminalSessionState& s) { return core::json::to_text(s); }

// Affects later launches only, since launch copies the runner when it starts.
void set_runner(Runner runner) {
  std::scoped_lock hold(table().mu);
  table().runner = std::move(runner);
}

void insert(std::uint64_t id, std::string target, std::string name) {
  TerminalOnlyEntry entry;
  entry.target = std::move(target);
  entry.name = std::move(name);
  entry.last_state = plain_state(kStateConnecting);
  // Declared before the lock so that it is destroyed after it: a replaced entry's client and stop
  // sender are released with the mutex free.
  TerminalOnlyEntry previous;
  std::scoped_lock hold(table().mu);
  auto [it, fresh] = table().entries.try_emplace(id);
  if (!fresh) previous = std::move(it->second);
  it->second = std::move(entry);
}

bool contains(std::uint64_t id) {
  std::scoped_lock hold(table().mu);
  return table().entries.contains(id);
}

std::optional<std::pair<std::string, std::string>> target_of(std::uint64_t id) {
  std::scoped_lock hold(table().mu);
  auto it = table().entries.find(id);
  if (it == table().entries.end()) return std::nullopt;
  return std::make_pair(it->second.target, it->second.name);
}

std::optional<TerminalSessionState> state_of(std::uint64_t id) {
  std::scoped_lock hold(table().mu);
  auto it = table().entries.find(id);
  if (it == table().entries.end()) return std::nullopt;
  return it->second.last_state;
}

void launch(const shell::AppHandle& app, std::uint64_t id, std::optional<std::string> password) {
  std::string target;
  std::uint64_t generation = 0;
  Runner runner;
  core::runtime::OneshotReceiver<bool> stop_rx;
  // Closed under the lock, dropped after it.
  ClientRef old_client;
  {
    std::scoped_lock hold(table().mu);
    auto it = table().entries.find(id);
    if (it == table().entries.end()) return;
    TerminalOnlyEntry& e = it->second;
    // From here on the previous task is out of date. If the count goes from 1 to 2, its calls with
    // generation 1 no longer match and change nothing.
    e.generation += 1;
    // The entry has no client until the new task attaches one, so client_for answers that the
    // session is not connected.
    old_client = std::exchange(e.client, nullptr);
    if (old_client) old_client->close_all();
    auto [tx, rx] = core::runtime::make_oneshot<bool>();
    // The old task is told to end before its sender is replaced by the new one.
    if (e.stop) (void)e.stop->send(true);
    e.stop.emplace(std::move(tx));
    stop_rx = std::move(rx);
    target = e.target;
    generation = e.generation;
    // Copied under the lock because set_runner may replace it at any moment.
    runner = table().runner ? table().runner : Runner(&run);
  }
  // Sent before the task is spawned, so "connecting" cannot arrive after something the new task
  // reports.
  emit_state(app, id, generation, plain_state(kStateConnecting));
  core::runtime::spawn(launched(std::move(runner), app, id, generation, std::move(target), std::move(password),
                                std::move(stop_rx)),
                       "terminal-only session");
}

// The generation check and the store happen under one lock, so a relaunch cannot slip in between
// and have its state overwritten by an older task.
void emit_state(const shell::AppHandle& app, std::uint64_t id, std::uint64_t generation, TerminalSessionState state) {
  {
    std::scoped_lock hold(table().mu);
    auto it = table().entries.find(id);
    if (it == table().entries.end() || it->second.generation != generation) return;
    it->second.last_state = state;
  }
  shell::emit_all(app, kSessionEvent, event_payload(id, state));
}

bool attach_client(std::uint64_t id, std::uint64_t generation, ClientRef client) {
  std::scoped_lock hold(table().mu);
  auto it = table().entries.find(id);
  if (it == table().entries.end() || it->second.generation != generation) return false;
  it->second.client = std::move(client);
  return true;
}

// Clears the client and the stop but keeps the entry and its last state, so state_of still answers
// and the session can be launched again. Both are moved to locals declared outside the lock and
// destroyed after it.
void finish(std::uint64_t id, std::uint64_t generation) {
  ClientRef client;
  std::optional<core::runtime::OneshotSender<bool>> stop;
  {
    std::scoped_lock hold(table().mu);
    auto it = table().entries.find(id);
    if (it == table().entries.end() || it->second.generation != generation) return;
    client = std::exchange(it->second.client, nullptr);
    stop = std::exchange(it->second.stop, std::nullopt);
    if (stop) (void)stop->send(true);
  }
}

void stop(const shell::AppHandle& app, std::uint64_t id) {
  std::uint64_t generation = 0;
  {
    std::scoped_lock hold(table().mu);
    auto it = table().entries.find(id);
    if (it == table().entries.end()) return;
    // Taking the sender out leaves none behind, so a second call has nothing to fire.
    if (auto fired = std::exchange(it->second.stop, std::nullopt)) (void)fired->send(true);
    // The generation is read, not raised, so the stopped task still matches and its finish can
    // clear the client.
    generation = it->second.generation;
  }
  emit_state(app, id, generation, plain_state(kStateClosed));
}

// The order decides the answer: an unknown id first, then a missing client, then view-only, which
// is refused even though a client exists.
Result<ClientRef, std::string> client_for(const state::AppState&, std::uint64_t id) {
  std::scoped_lock hold(table().mu);
  auto it = table().entries.find(id);
  if (it == table().entries.end()) return err(std::string(kNoSuchSession));
  if (!it->second.client) return err(i18n::tr_owned(kNotConnectedKey));
  if (it->second.last_state.view_only) return err(i18n::tr_owned(kViewOnlyKey));
  return it->second.client;
}

void forget(const shell::AppHandle&, std::uint64_t id) {
  // Declared before the lock, so the removed entry is destroyed only after the mutex is released.
  std::optional<TerminalOnlyEntry> gone;
  std::scoped_lock hold(table().mu);
  auto it = table().entries.find(id);
  if (it == table().entries.end()) return;
  gone.emplace(std::move(it->second));
  table().entries.erase(it);
  // The entry is already erased here, so the ending task finds no entry and its last calls do
  // nothing.
  if (gone->client) gone->client->close_all();
  if (gone->stop) (void)gone->stop->send(true);
}

}  // namespace kestrune::app::terminal_session
