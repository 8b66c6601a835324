/*
 * Describes the host's displays to viewers and finds the screen rectangle of one of them.
 * host_displays takes the outputs from the capture layer and keeps their index, so a viewer's
 * choice names the same display to the capture path. display_monitor_rect joins that list by name
 * with the window system's monitors, which carry the positions. The overloads taking a system, a
 * callback or a list hold the logic, and the shorter ones supply the running system's.
 */
#include "app/caps/host_displays.hpp"

#include "kestrune-capture/dxgi/outputs.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/display_modes.hpp"

namespace kestrune::app::caps {

namespace log = core::log;
namespace wire = core::service::wire;

std::vector<SizePair> display_modes(std::string_view name, const std::optional<std::string>& display_name) {
  const auto listed = platform::capture::monitor_modes(name, display_name);
  std::vector<wire::DisplayMode> modes;
  modes.reserve(listed.modes.size());
  for (const auto& m : listed.modes) modes.push_back({m.width, m.height, m.bits_per_pixel});
  return wire::select_display_modes(modes, listed.current_bits_per_pixel);
}

namespace {

std::string debug_text(const std::vector<capture::dxgi::OutputInfo>& outputs) {
  std::string out = "[";
  for (const auto& o : outputs) {
    // The text starts as "[", so a length above 1 means an entry is already there and a comma is
    // due.
    if (out.size() > 1) out += ", ";
    out += "OutputInfo { name: \"" + o.name + "\", index: " + std::to_string(o.index) +
           ", width: " + std::to_string(o.width) + ", height: " + std::to_string(o.height) +
           ", primary: " + (o.primary ? "true" : "false") + " }";
  }
  return out + "]";
}

}  // namespace

std::vector<DisplayInfo> host_displays(platform::capture::DisplaySystem& system, const ModesOf& modes) {
  const auto outputs = capture::dxgi::list_outputs(system);
  log::info(kProcessTarget, kHostDisplaysLog, {{"count", outputs.size()}, {"raw", debug_text(outputs)}});
  std::vector<DisplayInfo> out;
  out.reserve(outputs.size());
  for (const auto& o : outputs) {
    DisplayInfo d;
    d.idx = o.index;
    d.name = o.name;
    d.width = o.width;
    d.height = o.height;
    d.primary = o.primary;
    // The callback may be empty; the display is then listed with its modes left as constructed.
    if (modes) d.modes = modes(o.name);
    d.virtual_screen = false;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DisplayInfo> host_displays() {
  return host_displays(platform::capture::os_display_system(),
                       [](std::string_view name) { return display_modes(name); });
}

Result<std::vector<ShellMonitor>, std::string> shell_monitors(platform::capture::DisplaySystem& system) {
  auto outputs = capture::dxgi::enumerate_outputs(system);
  if (!outputs) return Err(outputs.error().to_string());
  std::vector<ShellMonitor> out;
  for (const auto& o : *outputs) {
    auto rect = capture::dxgi::output_rect(o.index, system);
    // An output whose rectangle cannot be read is left out, and the rest of the list still stands.
    if (!rect) continue;
    ShellMonitor m;
    m.name = o.name;
    // Clamped before the cast, since a width of -1 would otherwise become 4294967295.
    m.rect = {rect->x, rect->y, static_cast<std::uint32_t>(std::max(0, rect->width)),
              static_cast<std::uint32_t>(std::max(0, rect->height))};
    m.primary = o.primary;
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Makes \\.\DISPLAY1 comparable with DISPLAY1, removing the prefix as often as it is repeated. The
// result points into the caller's string and must not outlive it.
std::string_view without_device_prefix(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\";
  while (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return name;
}

}  // namespace

std::optional<MonitorRect> display_monitor_rect(std::uint32_t index, const std::vector<DisplayInfo>& displays,
                                                const MonitorList& monitors) {
  std::vector<ShellMonitor> listed;
  if (monitors) {
    auto got = monitors();
    // A failed listing is treated like an empty one, so the answer becomes nullopt and not an
    // error.
    if (got) listed = std::move(got).value();
  }
  const DisplayInfo* display = nullptr;
  for (const auto& d : displays) {
    if (d.idx == index) {
      display = &d;
      break;
    }
  }
  if (display) {
    for (const auto& m : listed) {
      if (m.name && without_device_prefix(*m.name) == display->name) return m.rect;
    }
  }
  // Also reached for an unknown index or a monitor without a matching name, so the rectangle may
  // belong to another display than the one asked for.
  for (const auto& m : listed) {
    if (m.primary) return m.rect;
  }
  return std::nullopt;
}

// The window argument is not used; both lists are taken afresh on each call.
std::optional<MonitorRect> display_monitor_rect(std::uint64_t, std::uint32_t index) {
  return display_monitor_rect(index, host_displays(), [] { return shell_monitors(); });
}

}  // namespace kestrune::app::caps
