#pragma once
// The display modes a monitor can be switched to, as the window system lists
// them: on X11 the RandR modes of the monitor's outputs (every mode of a
// screen has the screen's depth).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::platform::capture {

struct MonitorMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
  friend bool operator==(const MonitorMode&, const MonitorMode&) = default;
};

struct MonitorModes {
  std::vector<MonitorMode> modes;  // in the system's order, repeats included
  std::optional<std::uint32_t> current_bits_per_pixel;
};

// The modes of the monitor of that name on the X server named by
// `display_name` (DISPLAY when absent); empty when the server, the monitor or
// its outputs cannot be read.
MonitorModes monitor_modes(std::string_view monitor, const std::optional<std::string>& display_name = std::nullopt);

// The current settings of a monitor: its refresh rate in whole hertz (0 when
// unknown) and its orientation in quarter turns (0 upright, 1, 2 or 3).
struct MonitorSettings {
  std::uint32_t refresh_hz = 0;
  std::uint32_t quarter_turns = 0;
  friend bool operator==(const MonitorSettings&, const MonitorSettings&) = default;
};

// The settings of the monitor of that name, or of the primary monitor (else
// the first) when no name is given; none when they cannot be read.
std::optional<MonitorSettings> monitor_settings(std::optional<std::string_view> monitor,
                                                const std::optional<std::string>& display_name = std::nullopt);

}  // namespace kestrune::platform::capture
