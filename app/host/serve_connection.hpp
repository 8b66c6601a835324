#pragma once
// The task that carries one incoming session from admission to the decision
// (the first message, the account's trust, the same device, a session link,
// the throttle, the password proof, the approval window) and, when it is
// accepted, through its serve loop to its end.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/account/trust.hpp"
#include "app/host/device_membership.hpp"
#include "app/host/mode_watch.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::auth {
class DeviceMembership;
}

namespace kestrune::app::host {

inline constexpr std::uint32_t kAuthWaitingLimit = 32;
inline constexpr std::string_view kTooManyWaitingLog = "too many sessions wait for authentication — dropping a new one";
inline constexpr std::string_view kUnattendedLog = "unattended access: account check of the client";
inline constexpr std::string_view kThrottledLog = "auth throttled: rejecting without prompt";
inline constexpr std::string_view kRejectedLog = "connection rejected";
inline constexpr std::string_view kConnectedLog = "incoming session connected";
inline constexpr std::string_view kPrivacyUnavailableLog = "privacy mode is not available on this host";
inline constexpr std::string_view kMembershipOwnedFatal = "session membership already owned";
inline constexpr std::size_t kLoopbackQueueCapacity = 256;

// Connection tasks admitted and not yet decided, across the process.
std::atomic<std::uint32_t>& auth_waiting();

// One admission slot: taken while fewer than 32 are, given back exactly once
// (at the decision, or when the task is dropped).
class AuthSlot {
 public:
  static std::optional<AuthSlot> acquire();
  AuthSlot(AuthSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  AuthSlot& operator=(AuthSlot&&) = delete;
  AuthSlot(const AuthSlot&) = delete;
  ~AuthSlot() { release(); }
  void release();

 private:
  AuthSlot() = default;
  bool held_ = true;
};

// What the task reaches outside itself; an empty member is the machine's own.
struct ConnectionDeps {
  core::runtime::Clock* clock = nullptr;
  core::runtime::Runtime* runtime = nullptr;
  std::function<core::runtime::Task<account::trust::TrustVerdict>(shell::AppHandle, DeviceKey)> check_peer;
  std::function<bool(const shell::AppHandle&)> is_guest;
  std::shared_ptr<auth::DeviceMembership> membership;
  // The display sizes the mode watch samples.
  mode_watch::DisplaySizeLookup display_sizes;
  // Called once the session was decided, after the admission slot went
  // back: where the node would release the session's handshake admission.
  // The node frees it when the session itself goes; nothing until then.
  std::function<void(core::connection::Session&)> release_node_admission;
};

struct ConnectionInputs {
  shell::AppHandle app;
  std::string peer;
  core::connection::Session session;
  std::uint64_t sid = 0;
  // The static key the handshake proved (peer_key_of), none when unknown.
  std::optional<DeviceKey> peer_key;
  ConnectionDeps deps;
};

// The key the node's session table holds for the session: what the
// handshake proved, never anything the peer says in a message.
boost::asio::awaitable<std::optional<DeviceKey>> peer_key_of(core::connection::Session& session);

boost::asio::awaitable<void> serve_connection(ConnectionInputs in);

// Fills the accept loop's hooks: serve_connection for every incoming
// session, and the emptying of the device membership when going online.
void install_connection_hooks(const shell::AppHandle& app);

}  // namespace kestrune::app::host
