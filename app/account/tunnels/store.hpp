#pragma once
// This device's account tunnels (tunnels.json) and the runtime state of the
// tunnel feature, one store per process behind the tunnel lock. The file is
// read once, at the first use; events go out after the lock is released.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/account.hpp"
#include "common/result.hpp"
#include "kestrune-core/config/tunnels.hpp"

namespace kestrune::app::shell {
struct AppHandle;
}

namespace kestrune::app::account::tunnels {

using Target = core::config::tunnels::Target;
using TunnelEntry = core::config::tunnels::Local;
using TunnelsFile = core::config::tunnels::FileData;

inline constexpr std::string_view kLogTarget = "kestrune_app::account::tunnels";
inline constexpr std::string_view kWriteFailedLog = "tunnels: cannot write tunnels.json";
inline constexpr std::string_view kTunnelsChangedEvent = "tunnels-changed";
inline constexpr std::string_view kBadTargetKey = "tunnel.badTarget";

enum class SocketState : std::uint8_t { Off = 0, Connecting = 1, Online = 2 };
std::string_view socket_state_text(SocketState state);

// Everything the tunnel lock guards.
struct Store {
  std::vector<TunnelEntry> entries;
  bool loaded = false;
  bool unavailable = false;
  bool service = false;
  SocketState socket_state = SocketState::Off;
  // The running tunnel socket task, at most one.
  std::optional<TaskHandle> socket_task;
};

// An entry without a user serves every user of this computer.
bool serves(const TunnelEntry& e, std::string_view user);

// Any failure reads as the empty file, silently.
TunnelsFile read_file(const std::filesystem::path& path);
// tunnels.json in the application's data folder.
std::filesystem::path file_path(const shell::AppHandle& app);
// With the tunnel lock held: writes the entries and the switch; a failure is
// logged and the store keeps its content.
void save(const shell::AppHandle& app, const Store& store);

// Runs `f` on the opened store (loaded on first use) under the tunnel lock;
// `f` must not wait or emit.
template <class F>
auto with_store(const shell::AppHandle& app, F&& f);

bool any_for_user(const shell::AppHandle& app, std::string_view user_id);
bool any_for_current_user(const shell::AppHandle& app);
bool service_flag(const shell::AppHandle& app);
std::string_view socket_state_name(const shell::AppHandle& app);
void set_socket_state(const shell::AppHandle& app, SocketState state);
// The same from a socket task: nothing once `stopped` is set, checked under
// the tunnel lock, so a stopped task cannot undo the "off" of its stop.
void set_socket_state(const shell::AppHandle& app, SocketState state, const std::atomic<bool>& stopped);
// The first entry of the signed-in user whose id equals `name` ignoring
// ASCII case; enabled or not.
std::optional<Target> find_target(const shell::AppHandle& app, std::string_view name);
// The first enabled entry of the signed-in user whose id is the identifier
// written as 8-4-4-4-12 lower-case hex, exactly.
std::optional<Target> target_for_stream(const shell::AppHandle& app, const std::array<std::uint8_t, 16>& stream);
void add_local(const shell::AppHandle& app, std::string_view id, Target target, std::string_view user);
void upsert_local(const shell::AppHandle& app, std::string_view id, Target target, std::string_view user);
void remove_local(const shell::AppHandle& app, std::string_view id);
void disable_local(const shell::AppHandle& app, std::string_view id);
void mark_unavailable(const shell::AppHandle& app);
void clear_on_logout(const shell::AppHandle& app);

// A target from the user's text, or the "tunnel.badTarget" text.
Result<Target, std::string> parse_target(std::string_view text);

// Start-up: the local sign-out resets the tunnel feature through the account's hook.
void install(const shell::AppHandle& app);

// For tests: the process's store empty and unloaded again.
void forget_for_tests();

namespace detail {
std::mutex& lock();
Store& store();
void open(const shell::AppHandle& app, Store& store);
}  // namespace detail

template <class F>
auto with_store(const shell::AppHandle& app, F&& f) {
  std::scoped_lock lock(detail::lock());
  Store& s = detail::store();
  detail::open(app, s);
  return std::forward<F>(f)(s);
}

}  // namespace kestrune::app::account::tunnels
