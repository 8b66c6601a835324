#pragma once
// Monitor modes in memory: per monitor a mode list with its depths, the mode
// shown now, the screen around it, and the result codes the mode change and
// the restore answer (0, or a failure code such as -2). A change can also fail
// after it grew the screen, as a two-step change on X11 can. Records the
// calls. One thread at a time.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display_modes.hpp"

namespace kestrune::platform::sim {

class SimDisplayModes {
 public:
  struct Monitor {
    std::vector<capture::MonitorMode> modes;
    std::size_t current = 0;  // index into modes
    std::uint32_t refresh_hz = 60;
    std::int32_t screen_width = 0;  // 0: not modelled
    std::int32_t screen_height = 0;
  };
  std::map<std::string, Monitor, std::less<>> monitors;
  int set_result = 0;
  int restore_result = 0;
  // Not 0: the change grows the screen to fit the mode, then fails with this
  // code and leaves the mode as it was.
  int grow_then_fail = 0;
  std::vector<std::uint64_t> set_calls;  // mode ids asked for
  std::vector<capture::SavedMonitorMode> restore_calls;

  // Mode ids are the list index plus one (0 is no mode).
  capture::MonitorModes modes(std::string_view monitor) const {
    capture::MonitorModes out;
    auto it = monitors.find(monitor);
    if (it == monitors.end()) return out;
    for (std::size_t i = 0; i < it->second.modes.size(); ++i) {
      out.modes.push_back(it->second.modes[i]);
      out.ids.push_back(i + 1);
    }
    if (!it->second.modes.empty()) out.current_bits_per_pixel = it->second.modes[it->second.current].bits_per_pixel;
    return out;
  }

  std::optional<capture::CurrentMonitorMode> current(std::string_view monitor) const {
    auto it = monitors.find(monitor);
    if (it == monitors.end() || it->second.current >= it->second.modes.size()) return std::nullopt;
    const auto& m = it->second.modes[it->second.current];
    capture::CurrentMonitorMode c{m.width, m.height, m.bits_per_pixel, it->second.refresh_hz, {}};
    c.saved.monitor = std::string(monitor);
    c.saved.mode = it->second.current + 1;
    c.saved.screen_width = it->second.screen_width;
    c.saved.screen_height = it->second.screen_height;
    return c;
  }

  int set(const capture::SavedMonitorMode& at, std::uint64_t mode_id) {
    set_calls.push_back(mode_id);
    if (set_result != 0) return set_result;
    auto it = monitors.find(at.monitor);
    if (it == monitors.end() || mode_id == 0 || mode_id > it->second.modes.size()) return -1;
    if (grow_then_fail != 0) {
      const auto& m = it->second.modes[mode_id - 1];
      it->second.screen_width = std::max(it->second.screen_width, static_cast<std::int32_t>(m.width));
      it->second.screen_height = std::max(it->second.screen_height, static_cast<std::int32_t>(m.height));
      return grow_then_fail;
    }
    it->second.current = mode_id - 1;
    return 0;
  }

  int restore(const capture::SavedMonitorMode& saved) {
    restore_calls.push_back(saved);
    if (restore_result != 0) return restore_result;
    auto it = monitors.find(saved.monitor);
    if (it == monitors.end() || saved.mode == 0 || saved.mode > it->second.modes.size()) return -1;
    it->second.current = saved.mode - 1;
    if (saved.screen_width > 0 && saved.screen_height > 0) {
      it->second.screen_width = saved.screen_width;
      it->second.screen_height = saved.screen_height;
    }
    return 0;
  }
};

}  // namespace kestrune::platform::sim
