#pragma once
// Going online: the account's relay grant into the settings, the previous
// node stopped, crash leftovers undone, the relay resolved, a node bound on
// the remembered port, a fresh one-time password, the accept loop, and the
// registration with the relay. The answer is the device id text, or the
// error text for the user; after a failed registration the node keeps
// serving LAN and direct peers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::host {

inline constexpr std::string_view kResolvingRelayLog = "go_online: resolving relay";
inline constexpr std::string_view kBindingNodeLog = "go_online: binding node + registering";
inline constexpr std::string_view kRememberedPortTakenLog = "remembered node port unavailable — taking a fresh one";
inline constexpr std::string_view kDiscoveryFailedLog = "LAN discovery failed to start";
inline constexpr std::string_view kDiscoveryStartedLog = "LAN discovery beacon started";
inline constexpr std::string_view kRegisteredLog = "go_online: registered with relay";
inline constexpr std::string_view kRelayRefusedKeyLog = "relay refused the key of this device — getting a new key";
inline constexpr std::string_view kNoNewRelayKeyLog = "no new relay key";
inline constexpr std::string_view kRelayUnreachableLog =
    "relay unreachable — staying offline, LAN discovery + serving still active";
// The `e` of the discovery warning when no discovery hook is installed (tests).
inline constexpr std::string_view kNoDiscoveryText = "LAN discovery is not part of this build";

inline constexpr std::string_view kSignInKey = "err.signIn";
inline constexpr std::string_view kPortInUseKey = "err.portInUse";
inline constexpr std::string_view kRelayAuthKey = "err.relayAuth";
inline constexpr std::string_view kRelayAuthGuestKey = "err.relayAuthGuest";

// How a failed registration ends going online.
enum class RegisterFailure { Refused, Other };
// Credentials missing and refusals are Refused; the rest (no answer,
// version, send error) are Other.
RegisterFailure classify_register_failure(const core::connection::ConnectError& error);

// "<err.portInUse> (<port>): <error>".
std::string port_in_use_text(std::uint16_t port, std::string_view error);

// Waits its turn behind any going online or offline in progress.
core::runtime::Task<Result<std::string, std::string>> go_online(shell::AppHandle app,
                                                                std::shared_ptr<state::AppState> state);

// The page command `go_online` over this application, and the account's
// sign-out hook that takes the host offline.
void register_online_commands(commands::Registry& registry, const shell::AppHandle& app);
void install_go_offline_hook(const shell::AppHandle& app);

}  // namespace kestrune::app::host
