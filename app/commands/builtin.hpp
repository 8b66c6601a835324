#pragma once
// Commands whose adapter is the whole command, the fixed answers of the
// commands that belong to another desktop platform, and the remote play start.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/commands/records.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::commands {

inline constexpr std::string_view kForceAcEnv = "KESTRUNE_FORCE_AC";
inline constexpr std::string_view kSoftwarePaintedEnv = "WEBKIT_DISABLE_COMPOSITING_MODE";
inline constexpr std::string_view kAppDragText = "app drag is macOS only";
inline constexpr std::string_view kMacServiceDetail = "This setting is for macOS only.";

// "no {kind} permission on this platform", the kind as it came.
std::string no_permission_text(std::string_view kind);

struct BuiltinDeps {
  core::fs::EnvLookup env = core::fs::process_env;
  // Takes and empties the pending deep link slot: the link's JSON record, or none.
  std::function<std::optional<core::json::Value>()> take_deep_link;
  // Private memory of this process and every process below it; empty leaves app_memory without a body.
  std::function<std::uint64_t()> app_memory_bytes;
  // The auto-connect request start-up took from the command line; empty reads the process's launch slot.
  std::function<std::optional<AutoConnectTarget>()> launch_target;
  // The terminal session's open-screen operation; empty leaves the row without a body.
  std::function<kestrune::Result<void, std::string>(const AppHandle&, std::uint64_t id)> open_terminal_screen;
};

void register_builtin_commands(Registry& registry, BuiltinDeps deps);

// The viewer's play session start, called with the decoded arguments in order.
using StartRemotePlay = std::function<core::runtime::Task<kestrune::Result<PlayStartInfo, std::string>>(
    AppHandle app, std::shared_ptr<state::AppState> state, std::string target, std::uint16_t port, std::string codec,
    std::string encoder, bool gamepad, bool game_mode, std::optional<std::string> quality, bool touchpad_as_mouse,
    std::optional<std::uint32_t> display_idx, std::optional<std::int64_t> window_hwnd,
    std::optional<std::string> password, std::optional<std::string> link_id)>;

void register_start_remote_play(Registry& registry, StartRemotePlay start);

}  // namespace kestrune::app::commands
