#pragma once
// The extra browser argument the web view is started with.

#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app {

inline constexpr std::string_view kWebViewArgsEnv = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kWebViewFlag = "--disable-features=CalculateNativeWinOcclusion";
inline constexpr std::string_view kWebViewFlagMarker = "CalculateNativeWinOcclusion";
inline constexpr std::string_view kWebViewArgsSetFailed = "unable to set WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// What the variable must become, or nothing when it stays as it is: absent
// or not valid UTF-8 gives the flag alone; a value naming the marker
// (case-sensitively) stays; any other value gets a space and the flag.
std::optional<std::string> webview_arguments_update(const std::optional<std::string>& current);

// Reads the variable and writes the update; a refused write is fatal.
void apply_webview_arguments(const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::app
