#pragma once
// The host's displays as viewers are told them, numbered as the capture
// path numbers them, and the screen rectangle of one of them for placing a
// window of ours over it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "platform/capture.hpp"

namespace kestrune::app::caps {

using core::service::wire::DisplayInfo;
using core::service::wire::SizePair;

inline constexpr std::string_view kProcessTarget = "kestrune_app::process";
inline constexpr std::string_view kHostDisplaysLog = "host_displays (DXGI)";

// The distinct sizes the display of that name can be set to at its current
// depth, largest first, at most 24.
// `display_name`: the X server (DISPLAY when absent).
std::vector<SizePair> display_modes(std::string_view name,
                                    const std::optional<std::string>& display_name = std::nullopt);

using ModesOf = std::function<std::vector<SizePair>(std::string_view name)>;

// In capture order; empty when the outputs cannot be listed. Blocking.
std::vector<DisplayInfo> host_displays();
std::vector<DisplayInfo> host_displays(platform::capture::DisplaySystem& system, const ModesOf& modes);

struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// One monitor as the window system reports it.
struct ShellMonitor {
  std::optional<std::string> name;
  MonitorRect rect;
  bool primary = false;
};

using MonitorList = std::function<Result<std::vector<ShellMonitor>, std::string>()>;

// The window system's monitors (X11: the RandR monitors of the screen).
Result<std::vector<ShellMonitor>, std::string> shell_monitors(
    platform::capture::DisplaySystem& system = platform::capture::os_display_system());

// The monitor whose name matches the display with that index, else the
// primary monitor, else nothing. Blocking: run it on the blocking pool.
std::optional<MonitorRect> display_monitor_rect(std::uint64_t shell_window, std::uint32_t index);
std::optional<MonitorRect> display_monitor_rect(std::uint32_t index, const std::vector<DisplayInfo>& displays,
                                                const MonitorList& monitors);

}  // namespace kestrune::app::caps
