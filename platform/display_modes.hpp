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

}  // namespace kestrune::platform::capture
