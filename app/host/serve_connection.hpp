#pragma once
// The task that carries one incoming session from admission to the decision
// (the first message, the account's trust, the same device, a session link,
// the throttle, the password proof, the approval window) and, when it is
// accepted, through its serve loop to its end.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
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
#include "app/host/waiting_places.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::auth {
class DeviceMembership;
}

namespace kestrune::app::host {

// A caller that has sent nothing this long after its session came in is dropped.
inline constexpr std::chrono::seconds kSilentCallerLimit{10};
inline constexpr std::string_view kTooManyWaitingLog = "too many sessions wait for authentication — dropping a new one";
inline constexpr std::string_view kUnattendedLog = "unattended access: account check of the client";
inline constexpr std::string_view kThrottledLog = "auth throttled: rejecting without prompt";
inline constexpr std::string_view kRejectedLog = "connection rejected";
inline constexpr std::string_view kConnectedLog = "incoming session connected";
inline constexpr std::string_view kMembershipOwnedFatal = "session membership already owned";
inline constexpr std::size_t kLoopbackQueueCapacity = 256;

// Connection tasks admitted and not yet decided, across the process.
std::atomic<std::uint32_t>& auth_waiting();

// One admission slot among the waiting places (waiting_places.hpp), given
// back exactly once (at the decision, or when the task is dropped).
class AuthSlot {
 public:
  static std::optional<AuthSlot> acquire(const Caller& caller);
  AuthSlot(AuthSlot&& other) noexcept
      : ticket_(other.ticket_), given_up_(std::move(other.given_up_)), held_(std::exchange(other.held_, false)) {}
  AuthSlot& operator=(AuthSlot&&) = delete;
  AuthSlot(const AuthSlot&) = delete;
  ~AuthSlot() { release(); }
  // Notified when a newer session of the same caller took this slot over.
  core::runtime::Notify& given_up() const { return *given_up_; }
  // The first message came: the slot leaves its caller's share. False
  // when a newer session of the caller took the slot over meanwhile.
  bool began();
  void release();

 private:
  AuthSlot(std::uint64_t ticket, std::shared_ptr<core::runtime::Notify> given_up)
      : ticket_(ticket), given_up_(std::move(given_up)) {}
  std::uint64_t ticket_ = 0;
  std::shared_ptr<core::runtime::Notify> given_up_;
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
};

struct ConnectionInputs {
  shell::AppHandle app;
  std::string peer;
  core::connection::Session session;
  std::uint64_t sid = 0;
  // The static key the handshake proved (peer_key_of), none when unknown.
  std::optional<DeviceKey> peer_key;
  ConnectionDeps deps;
  // The relay's address from going online (the browser offers' STUN allow-list).
  std::optional<core::connection::SocketAddress> relay_ip;
};

// The key the node's session table holds for the session: what the
// handshake proved, never anything the peer says in a message.
boost::asio::awaitable<std::optional<DeviceKey>> peer_key_of(core::connection::Session& session);

boost::asio::awaitable<void> serve_connection(ConnectionInputs in);

// Fills the accept loop's hooks: serve_connection for every incoming
// session, and the emptying of the device membership when going online.
void install_connection_hooks(const shell::AppHandle& app);

}  // namespace kestrune::app::host
