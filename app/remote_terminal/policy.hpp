#pragma once
// Whether an incoming session may have a remote terminal: asked by the
// terminal host before a shell starts and again while terminals are open.
// The answer is the reason the viewer is told, or none when it may.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/session_registry.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::remote_terminal {

inline constexpr std::string_view kReasonSession = "session";
inline constexpr std::string_view kReasonViewOnly = "view-only";
inline constexpr std::string_view kReasonNotAllowed = "not-allowed";
inline constexpr std::string_view kReasonGame = "game";
inline constexpr std::string_view kReasonOff = "off";

// "off" when the settings forbid terminals to this account: `guest_terminal`
// decides in guest mode, `allow_terminal` otherwise.
std::optional<std::string> terminal_allowed(const shell::AppHandle& app);

// In this order: no entry "session", view-only "view-only", restricted
// "not-allowed", game mode "game", then terminal_allowed. The registry's
// lock is let go before the settings are read.
std::optional<std::string> policy(const shell::AppHandle& app, const host::SessionRegistry& registry,
                                  std::uint64_t sid);

}  // namespace kestrune::app::remote_terminal
