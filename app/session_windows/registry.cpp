/*
 * Records for the whole process which sessions have a window of their own and which of those are
 * being closed, and turns session ids into window labels and back. An entry in the detached map
 * makes window_label_for_session name the session's own window; without one it names the main
 * window. forget_window sets the closing mark and starts the close task, which later removes both.
 * Each collection has its own mutex, held for a single lookup or change; the commands order their
 * longer sequences with window_ops_lock.
 */
#include "app/session_windows/registry.hpp"

#include <map>
#include <mutex>
#include <set>

#include "app/shell/window_events.hpp"

namespace kestrune::app::session_windows {

namespace {

struct Detached {
  std::mutex mu;
  std::map<std::uint64_t, core::json::Value> entries;
};

struct Closing {
  std::mutex mu;
  std::set<std::uint64_t> ids;
};

Detached& detached() {
  static Detached d;
  return d;
}

Closing& closing() {
  static Closing c;
  return c;
}

void close_request(const shell::AppHandle& app, std::string label) {
  if (!app.shell) return;
  // The lambda keeps its own shell and label because it may run after this function has returned.
  // The window is looked up only then, so one that has gone meanwhile is passed over.
  auto run = [shell = app.shell, label = std::move(label)] {
    if (auto w = shell->window(label)) (void)w->close();
  };
  app.shell->run_on_main(run);
}

}  // namespace

std::string session_label(std::uint64_t id) { return std::string(kSessionPrefix) + std::to_string(id); }

std::optional<std::uint64_t> session_id_from_label(std::string_view label) {
  if (!label.starts_with(kSessionPrefix)) return std::nullopt;
  return shell::parse_label_number(label.substr(kSessionPrefix.size()));
}

// An existing entry is not overwritten: the answer is false and the old payload stays. Replacing
// one takes a detached_remove first, as detach_session does.
bool detached_insert(std::uint64_t id, core::json::Value payload) {
  auto& d = detached();
  std::scoped_lock lock(d.mu);
  return d.entries.emplace(id, std::move(payload)).second;
}

std::optional<core::json::Value> detached_remove(std::uint64_t id) {
  auto& d = detached();
  std::scoped_lock lock(d.mu);
  auto it = d.entries.find(id);
  if (it == d.entries.end()) return std::nullopt;
  auto payload = std::move(it->second);
  d.entries.erase(it);
  return payload;
}

// Returns a copy, because a reference into the map could not be used once the lock is released.
std::optional<core::json::Value> detached_payload(std::uint64_t id) {
  auto& d = detached();
  std::scoped_lock lock(d.mu);
  auto it = d.entries.find(id);
  if (it == d.entries.end()) return std::nullopt;
  return it->second;
}

bool is_detached(std::uint64_t id) {
  auto& d = detached();
  std::scoped_lock lock(d.mu);
  return d.entries.contains(id);
}

bool closing_insert(std::uint64_t id) {
  auto& c = closing();
  std::scoped_lock lock(c.mu);
  return c.ids.insert(id).second;
}

bool closing_remove(std::uint64_t id) {
  auto& c = closing();
  std::scoped_lock lock(c.mu);
  return c.ids.erase(id) > 0;
}

bool is_closing(std::uint64_t id) {
  auto& c = closing();
  std::scoped_lock lock(c.mu);
  return c.ids.contains(id);
}

core::runtime::AsyncMutex& window_ops_lock() {
  // Holders keep this lock across co_await and may resume on another thread, which a std::mutex
  // does not allow.
  static core::runtime::AsyncMutex lock;
  return lock;
}

std::string window_label_for_session(std::uint64_t id) {
  return is_detached(id) ? session_label(id) : std::string(shell::kMainLabel);
}

bool has_session_windows() {
  auto& d = detached();
  std::scoped_lock lock(d.mu);
  return !d.entries.empty();
}

std::shared_ptr<platform::webview::Window> live_window(const shell::AppHandle& app, std::string_view label) {
  if (!app.shell) return nullptr;
  return app.shell->window(label);
}

void close_terminal_window(const shell::AppHandle& app, std::uint64_t id) {
  close_request(app, std::string(shell::kTerminalPrefix) + std::to_string(id));
}

void close_files_window(const shell::AppHandle& app, std::uint64_t id) {
  close_request(app, std::string(kFilesPrefix) + std::to_string(id));
}

bool forget_window(const std::string& label, const ForgetHooks& hooks) {
  auto id = session_id_from_label(label);
  if (!id) return false;
  // Each lock is taken alone, never both together.
  if (!is_detached(*id)) return false;
  // Tested before the mark is set; a mark without a task to remove it would make every later
  // reattach fail as closing.
  if (!hooks.start_close_task) return false;
  // Testing and marking are one step under the lock, so of two closes at the same time only one
  // starts a task.
  if (!closing_insert(*id)) return true;  // a close task is already under way
  if (hooks.stop_capture_for_window) hooks.stop_capture_for_window(label);
  hooks.start_close_task(label, *id);
  return true;
}

namespace {
std::mutex g_hooks_mu;
ForgetHooks g_hooks;  // guarded by g_hooks_mu
}  // namespace

bool forget_window(const std::string& label) {
  // The hooks are copied and then run without g_hooks_mu, so a hook may itself call
  // set_forget_hooks without a deadlock.
  ForgetHooks hooks;
  {
    std::scoped_lock hold(g_hooks_mu);
    hooks = g_hooks;
  }
  return forget_window(label, hooks);
}

void set_forget_hooks(ForgetHooks hooks) {
  std::scoped_lock hold(g_hooks_mu);
  g_hooks = std::move(hooks);
}

}  // namespace kestrune::app::session_windows
