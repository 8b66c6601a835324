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
  std::vector<std::uint64_t> ids;  // each mode's id, beside `modes`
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

// What puts a monitor back: its output's CRTC as it stood (mode, position,
// rotation, outputs) and the screen's size in pixels and millimetres.
struct SavedMonitorMode {
  std::optional<std::string> display_name;
  std::string monitor;
  std::uint64_t output = 0;
  std::uint64_t crtc = 0;
  std::uint64_t mode = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint16_t rotation = 1;
  std::vector<std::uint64_t> outputs;
  std::int32_t screen_width = 0;
  std::int32_t screen_height = 0;
  std::int32_t screen_mm_width = 0;
  std::int32_t screen_mm_height = 0;
  friend bool operator==(const SavedMonitorMode&, const SavedMonitorMode&) = default;
};

struct CurrentMonitorMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
  std::uint32_t refresh_hz = 0;
  SavedMonitorMode saved;
};

// The mode the first lit output of that monitor shows now; none when the
// server, the monitor or a lit output cannot be read.
std::optional<CurrentMonitorMode> current_mode(std::string_view monitor,
                                               const std::optional<std::string>& display_name = std::nullopt);

// Sets the CRTC of `current` to the mode of that id, keeping its position,
// rotation and outputs, under a server grab; the screen grows first when the
// mode does not fit. 0 on success, else the RandR status or the X error code
// (-1 when the server cannot be reached).
int set_mode(const SavedMonitorMode& current, std::uint64_t mode_id);

// Puts the CRTC back, then the screen size; the same result codes.
int restore(const SavedMonitorMode& saved);

}  // namespace kestrune::platform::capture
