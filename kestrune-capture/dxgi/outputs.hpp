#pragma once
// The numbering of display outputs that every part of the system uses: the
// outputs attached to the desktop, in the order the display system lists
// them, counted from 0. One walk serves the list, the geometry, the
// rectangle and the selection for capture.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/capture.hpp"

namespace kestrune::capture::dxgi {

using platform::capture::Error;

// A rectangle as left, top, width, height on the virtual desktop.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct OutputInfo {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t width = 0;   // right - left, 0 if negative
  std::uint32_t height = 0;  // bottom - top, 0 if negative
  bool primary = false;
  // Where the output lies on the virtual desktop.
  std::optional<ScreenRect> position;
  friend bool operator==(const OutputInfo&, const OutputInfo&) = default;
};

struct OutputGeometry {
  ScreenRect output;
  ScreenRect desktop;  // the smallest rectangle holding every attached output
  friend bool operator==(const OutputGeometry&, const OutputGeometry&) = default;
};

struct NumberedOutput {
  platform::capture::OutputDesc desc;
  std::uint32_t index = 0;
};

// The walk: the attached outputs with their numbers; the first error of the
// display system is passed on.
Result<std::vector<NumberedOutput>, Error> attached_outputs(platform::capture::Display& display);

// The name as shown: the system's device name without leading "\\.\".
std::string output_name(std::string_view device_name);

Result<std::vector<OutputInfo>, Error> enumerate_outputs(
    platform::capture::DisplaySystem& system = platform::capture::os_display_system());
// The same with an empty list in place of an error.
std::vector<OutputInfo> list_outputs(platform::capture::DisplaySystem& system = platform::capture::os_display_system());
// Nothing when the index names no attached output or the walk failed; no
// fall-back to the first output.
std::optional<OutputGeometry> output_geometry(
    std::uint32_t index, platform::capture::DisplaySystem& system = platform::capture::os_display_system());
// The output's part of output_geometry.
std::optional<ScreenRect> output_rect(
    std::uint32_t index, platform::capture::DisplaySystem& system = platform::capture::os_display_system());

// The output to capture: the one numbered `index`, else the first attached
// output with index 0, else a "not found" error.
struct SelectedOutput {
  platform::capture::OutputDesc output;
  std::uint32_t index = 0;  // the index actually used
};
inline constexpr std::string_view kNoOutputText = "no display output was found";

Result<SelectedOutput, Error> select_output(platform::capture::Display& factory, std::uint32_t index);

}  // namespace kestrune::capture::dxgi
