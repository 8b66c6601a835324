#pragma once
// The host's drag probe: which files the host's user is dragging right now,
// read under the pointer without the dragging program's help.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/dragdrop.hpp"

namespace kestrune::app::dragdrop::win::probe {

inline constexpr std::string_view kLogTarget = "kestrune_app::dragdrop::win::probe";
inline constexpr std::string_view kProbeRead = "drag: the probe read the drag of this computer";

// Blocks for up to about 2.6 s: run it on the blocking pool.
Result<std::vector<std::filesystem::path>, std::string> read_drag(const platform::dragdrop::ProbeOptions& options = {});
void stop();

}  // namespace kestrune::app::dragdrop::win::probe
