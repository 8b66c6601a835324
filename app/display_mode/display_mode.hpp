#pragma once
// Switching the captured monitor to the mode that best fits a viewer's pane,
// and putting the monitor's own mode back.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/session_cleanup.hpp"
#include "kestrune-capture/dxgi/outputs.hpp"
#include "platform/display_modes.hpp"

namespace kestrune::app::display_mode {

inline constexpr std::string_view kDisplayModeTarget = "kestrune_app::display_mode::win";
inline constexpr std::string_view kSwitchedLog = "screen-adapt: switched host display mode for split pane";
inline constexpr std::string_view kSwitchFailedLog = "screen-adapt: ChangeDisplaySettingsExW failed; leaving mode unchanged";
inline constexpr std::string_view kRevertedLog = "screen-adapt: reverted host display mode on teardown";
inline constexpr std::string_view kRevertFailedLog =
    "screen-adapt: revert ChangeDisplaySettingsExW failed (host left at adapted mode)";

// The calls a switch makes; tests hand in a simulation or a private X server.
struct ModeSystem {
  std::function<std::vector<capture::dxgi::OutputInfo>()> list_outputs;
  std::function<platform::capture::MonitorModes(std::string_view monitor)> modes;
  std::function<std::optional<platform::capture::CurrentMonitorMode>(std::string_view monitor)> current;
  std::function<int(const platform::capture::SavedMonitorMode& at, std::uint64_t mode_id)> set;
  std::function<int(const platform::capture::SavedMonitorMode& saved)> restore;
};

// The X server of DISPLAY, or the named one.
ModeSystem x11_mode_system(std::optional<std::string> display_name = std::nullopt);

struct ChosenMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t id = 0;
  friend bool operator==(const ChosenMode&, const ChosenMode&) = default;
};

// The monitor's mode (from index `first` on) that best fits w×h: the
// smallest aspect error, then the smallest size score, the first listed on a
// full tie. None when w or h is 0, no mode of depth `bpp` is listed, or the
// best has the current size cw×ch.
std::optional<ChosenMode> choose_mode(const ModeSystem& system, std::string_view device, std::size_t first,
                                      std::uint32_t cw, std::uint32_t ch, std::uint32_t bpp, std::uint32_t w,
                                      std::uint32_t h);

// None when nothing changed (a change that failed half done is put back
// first); otherwise what puts the monitor back.
std::optional<host::SavedDisplayMode> switch_host_mode(std::uint32_t display_idx, std::uint32_t width,
                                                       std::uint32_t height, const ModeSystem& system);
std::optional<host::SavedDisplayMode> switch_host_mode(std::uint32_t display_idx, std::uint32_t width,
                                                       std::uint32_t height);

// Logged either way; no retry. The record names its own X server.
void revert_host_mode(host::SavedDisplayMode saved, const ModeSystem& system);
void revert_host_mode(host::SavedDisplayMode saved);

}  // namespace kestrune::app::display_mode
