#pragma once
// The start-up step that asks for administrator rights when the settings
// want them and the process lacks them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"
#include "platform/elevation.hpp"

namespace kestrune::app {

inline constexpr std::string_view kNoElevateEnv = "KESTRUNE_NO_ELEVATE";

// The relaunch's parameter text: every argument in double quotes, joined by
// one space; n backslashes before a quote become 2n + 1, n backslashes at the
// end become 2n. Nothing for an empty list.
std::optional<std::string> quote_relaunch_parameters(std::span<const std::string> args);

enum class ElevationStep : unsigned char {
  Continue,  // start here, in this process
  Exit,      // the elevated copy was started; end with success
};

// `args` is the whole command line; the program path (the first) is never passed on.
ElevationStep elevate_if_wanted(std::span<const std::string> args, const core::fs::EnvLookup& env,
                                platform::elevation::Elevation& elevation);

inline constexpr std::string_view kSoftwarePaintEnv = "WEBKIT_DISABLE_COMPOSITING_MODE";

// The interface's hardware acceleration as the settings record asks, read
// before GTK starts: off (ui_hardware_accel false) means software painting.
bool ui_software_painting(const core::fs::EnvLookup& env);

// What WEBKIT_DISABLE_COMPOSITING_MODE must become: "1" when painting in
// software and the variable is absent; nothing when it stays as it is.
std::optional<std::string> software_paint_update(bool software, const std::optional<std::string>& current);

}  // namespace kestrune::app
