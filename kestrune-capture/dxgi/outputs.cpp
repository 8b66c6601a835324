/*
 * Numbers the attached outputs and answers questions about them from that one walk.
 * attached_outputs() does the numbering, and the list, the geometry and the capture selection all
 * read its result, so an index means the same output in each as long as the display layout is
 * unchanged. Nothing is cached: every call asks the display system again. Selection falls back to
 * the first output, while the geometry does not.
 */
#include "kestrune-capture/dxgi/outputs.hpp"

#include <algorithm>

namespace kestrune::capture::dxgi {
namespace {

using platform::capture::Rect;

constexpr std::string_view kDevicePrefix = "\\\\.\\";

ScreenRect to_screen(const Rect& r) {
  using platform::capture::clamp_coordinate;
  // Widths are taken in 64 bits before the clamp, since right - left can exceed the 32-bit signed
  // range.
  return {r.left, r.top, clamp_coordinate(std::int64_t{r.right} - r.left),
          clamp_coordinate(std::int64_t{r.bottom} - r.top)};
}

// An inverted pair gives 0. The widest possible span, 4,294,967,295, still fits the unsigned
// result.
std::uint32_t extent(std::int32_t from, std::int32_t to) {
  return static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{to} - from));
}

// The output's place with its extents, never negative.
ScreenRect placed(const Rect& r) {
  ScreenRect s = to_screen(r);
  s.width = std::max(0, s.width);
  s.height = std::max(0, s.height);
  return s;
}

}  // namespace

Result<std::vector<NumberedOutput>, Error> attached_outputs(platform::capture::Display& display) {
  auto all = display.outputs();
  if (!all) return err(std::move(all).error());
  std::vector<NumberedOutput> out;
  std::uint32_t next = 0;
  for (auto& o : *all) {
    if (!o.attached) continue;
    // Only attached outputs use up a number: with the second of three detached, the first and
    // third become 0 and 1.
    out.push_back({std::move(o), next++});
  }
  return out;
}

// Repeated prefixes are all removed; "\\.\DISPLAY1" becomes "DISPLAY1".
std::string output_name(std::string_view device_name) {
  while (device_name.starts_with(kDevicePrefix)) device_name.remove_prefix(kDevicePrefix.size());
  return std::string(device_name);
}

Result<std::vector<OutputInfo>, Error> enumerate_outputs(platform::capture::DisplaySystem& system) {
  auto display = system.open();
  if (!display) return err(std::move(display).error());
  auto walk = attached_outputs(**display);
  if (!walk) return err(std::move(walk).error());
  // The output the system marks primary; where none is marked, the one at the origin.
  const bool any_marked =
      std::any_of(walk->begin(), walk->end(), [](const NumberedOutput& o) { return o.desc.marked_primary; });
  std::vector<OutputInfo> out;
  for (const auto& o : *walk) {
    const Rect& r = o.desc.desktop;
    // Once any output is marked, the origin no longer counts, so an unmarked output at 0, 0 is not
    // primary.
    out.push_back({output_name(o.desc.device_name), o.index, extent(r.left, r.right), extent(r.top, r.bottom),
                   any_marked ? o.desc.marked_primary : (r.left == 0 && r.top == 0), placed(r)});
  }
  return out;
}

std::vector<OutputInfo> list_outputs(platform::capture::DisplaySystem& system) {
  auto outputs = enumerate_outputs(system);
  if (!outputs) return {};
  return std::move(outputs).value();
}

std::optional<OutputGeometry> output_geometry(std::uint32_t index, platform::capture::DisplaySystem& system) {
  auto display = system.open();
  if (!display) return std::nullopt;
  auto walk = attached_outputs(**display);
  if (!walk || walk->empty()) return std::nullopt;
  std::optional<Rect> found;
  // Starts from a real output rather than from zeros, which would pull the origin into a desktop
  // that does not contain it. Outputs spanning 0 to 1920 and -1280 to 0 give left -1280 and width
  // 3200.
  Rect desktop = walk->front().desc.desktop;
  // Every output widens the desktop, also those after the one asked for.
  for (const auto& o : *walk) {
    const Rect& r = o.desc.desktop;
    desktop.left = std::min(desktop.left, r.left);
    desktop.top = std::min(desktop.top, r.top);
    desktop.right = std::max(desktop.right, r.right);
    desktop.bottom = std::max(desktop.bottom, r.bottom);
    if (o.index == index) found = r;
  }
  if (!found) return std::nullopt;
  return OutputGeometry{to_screen(*found), to_screen(desktop)};
}

std::optional<ScreenRect> output_rect(std::uint32_t index, platform::capture::DisplaySystem& system) {
  auto g = output_geometry(index, system);
  if (!g) return std::nullopt;
  return g->output;
}

Result<SelectedOutput, Error> select_output(platform::capture::Display& factory, std::uint32_t index) {
  auto walk = attached_outputs(factory);
  if (!walk) return err(std::move(walk).error());
  for (auto& o : *walk) {
    // Moving the description out of the list is fine because the function returns at once.
    if (o.index == index) return SelectedOutput{std::move(o.desc), o.index};
  }
  // Must come before the fall-back, as front() on an empty vector is undefined.
  if (walk->empty()) {
    return err(Error{"select_output", std::string(kNoOutputText), platform::capture::kErrorNotFound});
  }
  return SelectedOutput{std::move(walk->front().desc), 0};
}

}  // namespace kestrune::capture::dxgi
