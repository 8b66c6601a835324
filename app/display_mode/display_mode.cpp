/*
 * Picks the listed monitor mode that best fits a requested size, switches to it and later restores
 * the earlier one. switch_host_mode resolves the output index to a device name, reads its current
 * mode, has choose_mode rank the candidates and applies the winner. It returns a record of the
 * mode before the switch, which the caller keeps and hands to revert_host_mode. Switching and
 * reverting reach the display through the ModeSystem callables, and the overloads without one
 * build the X11 set.
 */
#include "app/display_mode/display_mode.hpp"

#include <utility>

#include "kestrune-core/log/log.hpp"
#include "platform/capture.hpp"

namespace kestrune::app::display_mode {

namespace log = core::log;

namespace {

using Wide = unsigned __int128;

// The operands are unsigned, so the smaller must be subtracted from the larger; a plain a - b
// would wrap to a huge value.
Wide wide_diff(Wide a, Wide b) { return a > b ? a - b : b - a; }

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

ModeSystem x11_mode_system(std::optional<std::string> display_name) {
  ModeSystem s;
  s.list_outputs = [display_name] {
    if (!display_name) return capture::dxgi::list_outputs();
    auto system = platform::capture::x11_display_system(*display_name);
    return capture::dxgi::list_outputs(*system);
  };
  s.modes = [display_name](std::string_view monitor) { return platform::capture::monitor_modes(monitor, display_name); };
  s.current = [display_name](std::string_view monitor) { return platform::capture::current_mode(monitor, display_name); };
  s.set = [](const platform::capture::SavedMonitorMode& at, std::uint64_t id) { return platform::capture::set_mode(at, id); };
  // Takes no display name, unlike modes and current: the saved record alone says what to restore.
  s.restore = [](const platform::capture::SavedMonitorMode& saved) { return platform::capture::restore(saved); };
  return s;
}

std::optional<ChosenMode> choose_mode(const ModeSystem& system, std::string_view device, std::size_t first,
                                      std::uint32_t cw, std::uint32_t ch, std::uint32_t bpp, std::uint32_t w,
                                      std::uint32_t h) {
  // A zero size has to leave here, since target is the divisor of the aspect error below.
  if (w == 0 || h == 0 || !system.modes) return std::nullopt;
  const auto listed = system.modes(device);
  const Wide target = Wide{w} * h;
  const Wide current = Wide{cw} * ch;
  std::optional<ChosenMode> best;
  Wide best_aspect = 0;
  Wide best_score = 0;
  for (std::size_t i = first; i < listed.modes.size(); ++i) {
    const auto& m = listed.modes[i];
    if (m.bits_per_pixel != bpp) continue;
    // Cross-multiplied aspect difference in ten-thousandths of the target area, cut to an integer.
    // For a 1280x720 target, 1920x1080 gives 0 and 1920x1200 gives 153600 * 10000 / 921600 = 1666.
    // The products can fill 64 bits before the factor 10000, hence Wide.
    const Wide aspect = wide_diff(Wide{m.width} * h, Wide{m.height} * w) * 10000 / target;
    const Wide area = Wide{m.width} * m.height;
    Wide score = wide_diff(area, target);
    // Modes lower than 1080 lines pay half the target area. For a 1280x720 target, 1280x720 scores
    // 0 + 460800 and still beats 1920x1080, whose area is 1152000 off.
    if (m.height < 1080) score += target / 2;
    // Growing past the current mode costs the extra area a second time, which favours modes no
    // larger than the present one.
    if (area > current) score += area - current;
    if (!best || aspect < best_aspect || (aspect == best_aspect && score < best_score)) {
      best = ChosenMode{m.width, m.height, i < listed.ids.size() ? listed.ids[i] : 0};
      best_aspect = aspect;
      best_score = score;
    }
  }
  // Only the size is compared, so a best mode that differs from the current one in refresh rate
  // alone counts as no change.
  if (!best || (best->width == cw && best->height == ch)) return std::nullopt;
  return best;
}

std::optional<host::SavedDisplayMode> switch_host_mode(std::uint32_t display_idx, std::uint32_t width,
                                                       std::uint32_t height, const ModeSystem& system) {
  if (width == 0 || height == 0) return std::nullopt;
  const auto outputs = system.list_outputs ? system.list_outputs() : std::vector<capture::dxgi::OutputInfo>{};
  if (display_idx >= outputs.size() || outputs[display_idx].name.empty()) return std::nullopt;
  const std::string& device = outputs[display_idx].name;
  if (!system.current || !system.set) return std::nullopt;
  const auto now = system.current(device);
  if (!now) return std::nullopt;
  const auto chosen = choose_mode(system, device, 0, now->width, now->height, now->bits_per_pixel, width, height);
  if (!chosen) return std::nullopt;
  const int rc = system.set(now->saved, chosen->id);
  if (rc != 0) {
    log::warn(kDisplayModeTarget, kSwitchFailedLog,
              {{"display_idx", display_idx},
               {"target_w", width},
               {"target_h", height},
               {"new_w", chosen->width},
               {"new_h", chosen->height},
               {"rc", rc}});
    // A change of more than one step (the screen grown, then the CRTC
    // refused) can fail half done: put back what did change.
    if (const auto after = system.current(device); after && after->saved != now->saved && system.restore) {
      if (const int back = system.restore(now->saved); back != 0)
        log::warn(kDisplayModeTarget, kRevertFailedLog, {{"rc", back}, {"w", now->width}, {"h", now->height}});
    }
    return std::nullopt;
  }
  log::info(kDisplayModeTarget, kSwitchedLog,
            {{"display_idx", display_idx},
             {"target_w", width},
             {"target_h", height},
             {"from", size_text(now->width, now->height)},
             {"to", size_text(chosen->width, chosen->height)}});
  // Describes the mode read before the switch, not the chosen one, because this is what a revert
  // needs.
  return host::SavedDisplayMode{device, now->width, now->height, now->refresh_hz, now->saved};
}

std::optional<host::SavedDisplayMode> switch_host_mode(std::uint32_t display_idx, std::uint32_t width,
                                                       std::uint32_t height) {
  return switch_host_mode(display_idx, width, height, x11_mode_system());
}

void revert_host_mode(host::SavedDisplayMode saved, const ModeSystem& system) {
  // A record without the platform's part was never switched here.
  const int rc = saved.platform && system.restore ? system.restore(*saved.platform) : -1;
  if (rc == 0) {
    log::info(kDisplayModeTarget, kRevertedLog, {{"w", saved.width}, {"h", saved.height}});
  } else {
    log::warn(kDisplayModeTarget, kRevertFailedLog, {{"rc", rc}, {"w", saved.width}, {"h", saved.height}});
  }
}

void revert_host_mode(host::SavedDisplayMode saved) { revert_host_mode(std::move(saved), x11_mode_system()); }

}  // namespace kestrune::app::display_mode
