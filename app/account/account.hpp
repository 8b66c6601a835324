#pragma once
// The account's managed state: the stored record (account.json) with the
// runtime facts of the account, behind one lock. Nothing awaits under the
// lock, events go out after it is released, and the settings lock is never
// taken while it is held.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/config/account_file.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::core::runtime {
class AsyncMutex;
class Clock;
}

namespace kestrune::app::account {

inline constexpr std::string_view kTarget = "kestrune_app::account";
inline constexpr std::string_view kAccountEvent = "account";
inline constexpr std::string_view kDeviceNameEvent = "device-name";
inline constexpr std::string_view kSessionLinksEvent = "session-links";
inline constexpr std::string_view kCannotWriteLog = "account: cannot write account.json";
inline constexpr std::string_view kUnopenedLog = "account: a protected value in account.json cannot be opened";
inline constexpr std::string_view kCannotProtectLog =
    "account: the secrets of account.json cannot be protected; they are kept in memory only";

enum class LinkState : std::uint8_t { Offline = 0, Connecting = 1, Online = 2 };
std::string_view link_state_text(LinkState state);

// A running task that can be stopped; stopping is safe from any thread, the
// stopped task's own included, and happens at most once.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::function<void()> abort) : abort_(std::make_shared<Abort>(std::move(abort))) {}
  void abort() const {
    if (abort_ && !abort_->done.exchange(true) && abort_->fn) abort_->fn();
  }

 private:
  struct Abort {
    explicit Abort(std::function<void()> f) : fn(std::move(f)) {}
    std::function<void()> fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Abort> abort_;
};

// What a guest device calls the account server with.
struct GuestCredentials {
  std::string base;
  std::string key;
};

// Calls into parts of the application that are built elsewhere; each is set
// once at start-up by the code that owns it, and an unset one does nothing.
struct Hooks {
  std::function<void(const shell::AppHandle&, GuestCredentials)> turn_off_guest_agent;
  // Under the session link store's lock: expired links dropped, the rest
  // removed, the file written when any was held; true when a link remained
  // after the expiry step.
  std::function<bool()> clear_session_links;
  std::function<void()> clear_badge_hold;
  std::function<void()> stop_all_commands;
  std::function<void()> clear_tunnels;
  std::function<void()> clear_forwards;
  std::function<void(const shell::AppHandle&)> go_offline;
  // The account link's start at start-up (account::start_link once the link is installed).
  std::function<void(const shell::AppHandle&)> start_link;
  // The device registration, forced or not.
  std::function<void(const shell::AppHandle&, bool force)> register_device;
  // The account link's neighbours: the vault sync, the missed alerts and a
  // pushed alert frame, the tunnel list, a wake request (the whole frame),
  // and the audit queue's flusher woken at start-up.
  std::function<void(const shell::AppHandle&)> vault_sync;
  std::function<void(const shell::AppHandle&)> alerts_fetch_missed;
  std::function<void(const shell::AppHandle&, const core::json::Value& frame)> alert_frame;
  std::function<void(const shell::AppHandle&)> tunnels_sync;
  std::function<void(const shell::AppHandle&, const core::json::Value& frame)> wake_from_link;
  std::function<void(const shell::AppHandle&)> wake_audit_flusher;
  // Where events go; the shell's emit to every window when unset.
  std::function<void(std::string_view event, const core::json::Value& payload)> emit;
  // Opens the password vault with the password a sign-in just used; the
  // hook takes what it keeps out of the string, the caller wipes the rest.
  std::function<void(const shell::AppHandle&, std::string&& password)> open_vault;
};

class Account {
 public:
  // Everything the one lock guards.
  struct Fields {
    core::config::AccountFile file;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> relay_id;
    std::optional<core::json::Value> device;
    std::optional<core::json::Value> last_device_record;
    std::optional<core::json::Value> guest_agent;
    std::optional<TaskHandle> link_task;
    LinkState link = LinkState::Offline;
    // Counts this device's own consent changes: a record read or asked for
    // before the latest change cannot tell its consent.
    std::uint64_t consent_changes = 0;
    // A registration has read the consent and is not yet answered.
    bool registering = false;
    // A consent change came while a registration carried the older value, so
    // the server may hold that older value (of either permission) until a
    // registration sends the current ones: its records cannot tell the consent.
    bool consent_behind = false;
  };

  // The empty, signed-out state. `seal_key` is where the key that protects
  // the file's secrets lives.
  explicit Account(core::fs::EnvLookup env = core::fs::process_env,
                   std::optional<std::filesystem::path> seal_key = std::nullopt);

  // Runs `f` on the fields under the lock; `f` must not wait, emit or take the settings lock.
  template <class F>
  auto with(F&& f) {
    std::scoped_lock lock(mu_);
    return std::forward<F>(f)(fields_);
  }

  // Writes the record to `path` (nothing while it is none); call inside with().
  void save(const Fields& fields);

  // Reads account.json at `path` into the state (a bad file is the default record).
  void load_from(const std::filesystem::path& path);

  std::optional<std::pair<std::string, std::string>> session();
  bool is_signed_in();
  bool is_guest();
  bool signed_in_or_guest();
  Result<void, std::string> refuse_guest_connect();
  bool allow_agent();
  bool allow_shell();
  std::optional<std::string> user_id();
  commands::AccountStatus status();
  // The vault key's 32 bytes when a 64-hex-digit key is stored.
  std::optional<std::array<std::uint8_t, 32>> vault_key();
  // Holds (or with none forgets) the vault key: replaced and saved under the
  // lock (protected in the file, or in memory only without a seal key), the
  // old text wiped, then "account" emitted with the status.
  void set_vault_key(const shell::AppHandle& app, const std::optional<std::array<std::uint8_t, 32>>& key);
  // The same, only while the stored session token is still `token` byte for
  // byte (a flow started for one session never keys another); false, with
  // nothing changed or emitted, otherwise.
  bool set_vault_key_for(const shell::AppHandle& app, const std::optional<std::array<std::uint8_t, 32>>& key,
                         std::string_view token);

  // The id the relay gave this device; a change with a session refreshes the registration.
  void set_relay_id(const shell::AppHandle& app, std::optional<std::string> id);

  // This device's record as the account server sent it. With `consent_as_of`
  // (the consent change count when the record was asked for), a record from
  // before a later consent change of this device leaves the consent alone.
  void apply_device_record(const shell::AppHandle& app, const core::json::Value& record,
                           std::optional<std::uint64_t> consent_as_of = std::nullopt);
  std::uint64_t consent_changes() {
    return with([](Fields& f) { return f.consent_changes; });
  }

  // Held by each device registration from its first read to its answer:
  // two at once could reach the server in the other order, and the older
  // record (say, without the relay id) would stay.
  core::runtime::AsyncMutex& registration_lock() { return *registration_lock_; }

  void set_hooks(Hooks hooks);
  Hooks hooks() const;
  const core::fs::EnvLookup& env() const { return env_; }

 private:
  commands::AccountStatus status_of(const Fields& f) const;
  const core::crypto::LocalSeal* seal_for_save();

  std::shared_ptr<core::runtime::AsyncMutex> registration_lock_;
  mutable std::mutex hooks_mu_;  // guards hooks_
  Hooks hooks_;
  core::fs::EnvLookup env_;
  std::filesystem::path seal_key_;
  std::optional<core::crypto::LocalSeal> seal_;  // loaded on first need, under mu_
  mutable std::mutex mu_;                        // the Account lock: guards fields_ and seal_
  Fields fields_;
};

// The managed Account (fatal when it is not managed yet).
Account& state(const shell::AppHandle& app);
// To every window, through the hook or the shell; failures are ignored.
void emit(const shell::AppHandle& app, std::string_view event, const core::json::Value& payload = {});
void emit_status(const shell::AppHandle& app);

// Start-up: the empty state managed, then account.json loaded.
void manage(state::StateManager& states, core::fs::EnvLookup env = core::fs::process_env);
void load(const shell::AppHandle& app);

void set_link_online(const shell::AppHandle& app, LinkState state);

}  // namespace kestrune::app::account

namespace kestrune::app::state {
template <>
struct ManagedName<account::Account> {
  static constexpr std::string_view value = "kestrune_app::account::Account";
};
}  // namespace kestrune::app::state
