#pragma once
// The viewer's running port forwards: one process-wide table from forward key
// ("<device id>/<service>") to its entry, the remembered local ports in
// forwards.json, and the list, stop and open commands. Lock order: the table
// lock before an entry's status lock; events go out after both are released.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "app/host/session_tasks.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "app/forward/log_target.hpp"

namespace kestrune::app::forward {

inline constexpr std::string_view kChangedEvent = "forwards-changed";
inline constexpr std::string_view kGoneKey = "forward.gone";
inline constexpr std::string_view kUrlPrefix = "http://localhost:";

inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateDirect = "direct";
inline constexpr std::string_view kStateRelay = "relay";
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateError = "error";

std::string forward_key(std::string_view device_id, std::string_view service);

// A forward's state and error, shared by the start, the session task and the list.
class ForwardStatus {
 public:
  struct Snapshot {
    std::string state;
    std::optional<std::string> error;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  explicit ForwardStatus(std::string state = std::string(kStateConnecting)) : state_(std::move(state)) {}
  Snapshot get() const;
  // No event: `set_status` is the write that tells the pages.
  void set(std::string state, std::optional<std::string> error);

 private:
  mutable std::mutex mu_;  // guards state_ and error_
  std::string state_;
  std::optional<std::string> error_;
};

using ConnectionCounter = std::atomic<std::uint64_t>;

// Aborts the forward's session task when the entry goes.
class SessionTask {
 public:
  SessionTask() = default;
  explicit SessionTask(host::TaskHandle task) : task_(std::move(task)) {}
  SessionTask(SessionTask&& o) noexcept : task_(std::exchange(o.task_, host::TaskHandle{})) {}
  SessionTask& operator=(SessionTask&& o) noexcept {
    if (this != &o) {
      if (task_) task_.abort();
      task_ = std::exchange(o.task_, host::TaskHandle{});
    }
    return *this;
  }
  SessionTask(const SessionTask&) = delete;
  SessionTask& operator=(const SessionTask&) = delete;
  ~SessionTask() {
    if (task_) task_.abort();
  }
  const host::TaskHandle& handle() const { return task_; }

 private:
  host::TaskHandle task_;
};

struct ForwardEntry {
  std::string device_id;
  std::string device_name;
  std::string service;
  std::string label;
  std::shared_ptr<ForwardStatus> status;
  std::shared_ptr<ConnectionCounter> connections;
  SessionTask task;
  std::uint16_t port = 0;
};

// One forward's list object, members in the pages' order.
core::json::Value entry_json(std::string_view key, const ForwardEntry& entry);
// {"forwards": [...]} sorted by label bytes, equal labels in table order.
core::json::Value list();

// Replaces state and error under the status lock, then emits "forwards-changed".
void set_status(const shell::AppHandle& app, ForwardStatus& status, std::string_view state,
                std::optional<std::string> error);

bool running(std::string_view key);
// Puts the entry under its key; an older entry there is dropped (its task
// aborted) after the lock is released. No event.
void put(std::string key, ForwardEntry entry);
// Drops the key's entry; false when there was none. No event.
bool remove(std::string_view key);
// The key's port, when it runs.
std::optional<std::uint16_t> port_of(std::string_view key);
// Every entry dropped, then "forwards-changed". Any thread.
void clear_all(const shell::AppHandle& app);

// forwards.json in the data folder.
std::optional<std::uint16_t> saved_port(const shell::AppHandle& app, std::string_view key);
void remember_port(const shell::AppHandle& app, std::string_view key, std::uint16_t port);

// The three commands' bodies.
core::json::Value stop(const shell::AppHandle& app, std::string_view key);
Result<void, std::string> open(std::string_view key);

// The account's sign-out empties the table.
void install(const shell::AppHandle& app);
void register_forward_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::forward
