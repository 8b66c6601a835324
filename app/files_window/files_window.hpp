#pragma once
// The viewer's files window of one play session: at most one per session,
// found again by its label, so a second request brings it forward.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::files_window {

inline constexpr std::string_view kLogTarget = "kestrune_app::files_window";
inline constexpr std::string_view kOpenFailed = "files window failed to open";
inline constexpr std::string_view kNotConnected = "the session is not connected";
inline constexpr std::string_view kRequestEnded = "file window request ended";
inline constexpr int kWindowWidth = 780;
inline constexpr int kWindowHeight = 540;
inline constexpr int kWindowMinWidth = 520;
inline constexpr int kWindowMinHeight = 360;

struct WindowSpec {
  std::string label;
  std::string title;
  std::string script;
};

Result<WindowSpec, std::string> spec(std::uint64_t id, std::string_view peer, std::string_view title,
                                     bool session_exists);

// Main thread only; nothing on success, else the error (also logged).
std::optional<std::string> open(const shell::AppHandle& app, std::uint64_t id, const std::string& peer);

void register_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::files_window
