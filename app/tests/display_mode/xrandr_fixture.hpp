#pragma once
// RandR set-up and read-back on a test's private X server, kept apart so the
// files that use it need not see Xlib's macros.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::app::testing {

inline constexpr const char* kNoRandrSkip = "RandR 1.2 not offered by the X server";

// Adds modes of these sizes to the first output of the screen. Empty on
// success, kNoRandrSkip without RandR 1.2, else what failed.
std::string xrandr_add_modes(const std::string& display, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes);

// The size of the mode the first output's CRTC shows (XRRGetCrtcInfo).
std::optional<std::pair<std::uint32_t, std::uint32_t>> xrandr_crtc_size(const std::string& display);

}  // namespace kestrune::app::testing
