#pragma once
// The approval window's pieces the host's admission shares: its script, its
// label, the count of open windows and closing one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::platform::webview {
class Window;
}
namespace kestrune::app::shell {
struct AppHandle;
}
namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::auth {

inline constexpr std::uint64_t kApprovalWindowLimit = 3;
inline constexpr std::string_view kApprovalOpenFailedLog = "approval window failed to open";

// "approve-<id>".
std::string approval_label(std::uint64_t id);

// window.__APPROVE__={id:<id>,peer:"<peer>",pw:"<state>"}; with the peer's
// white space removed; a nine-digit id goes in as it is, anything else as a
// JSON string (so no peer text can break out of the script).
std::string approval_script(std::uint64_t id, std::string_view peer_label, std::string_view password_state);

// Approval windows open now, across all connections.
std::atomic<std::uint64_t>& open_approval_windows();

struct ApprovalWindow {
  std::shared_ptr<platform::webview::Window> window;
  std::uint64_t id = 0;
};

// The answer of the approval window: the waiting request of `id` gets it
// (view-only only with allow); an id no longer waiting changes nothing.
void respond_request(state::AppState& state, std::uint64_t id, bool allow, bool view_only);
// respond_request.
void register_approval_commands(commands::Registry& registry);

// Builds the window "approve-<id>" (index.html, 400 x 300, the script above)
// and asks for the user's attention; raises the open-window count. None when
// it cannot be built (logged).
std::optional<ApprovalWindow> open_approval_window(const shell::AppHandle& app, std::uint64_t id,
                                                   std::string_view peer_label, std::string_view password_state);

// Asks the window "approve-<id>" to close, when it is open.
void dismiss_approval_window(const shell::AppHandle& app, std::uint64_t id);

// The flow that opened the window ends: the count goes down by one (never
// below zero) and the window closes when it is still open.
void close_approval_window(const shell::AppHandle& app, const ApprovalWindow& window);

}  // namespace kestrune::app::auth

namespace kestrune::app::auth {
// The kinds a viewer may prove: otp, then permanent when a permanent connect
// password is set.
std::vector<core::service::wire::SecretKind> secret_kinds_offered(std::string_view permanent_password);
}  // namespace kestrune::app::auth

namespace kestrune::app::host {
// The host's name for the same list: one function.
inline constexpr auto& accepted_secret_kinds = auth::secret_kinds_offered;
}  // namespace kestrune::app::host
