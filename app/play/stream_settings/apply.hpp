#pragma once
// Folds one stream settings change into the request in force and into the
// session's rate controller. Only state and logs: the hold task sends the
// restream itself.

#include <string_view>

#include "app/play/stream_settings/change.hpp"
#include "kestrune-core/adapt/controller.hpp"

namespace kestrune::app::play::stream_settings {

inline constexpr std::string_view kTarget = "kestrune_app::play::stream_settings";
inline constexpr std::string_view kAudioRestream = "audio restream requested";
inline constexpr std::string_view kMonitorSwitch = "host monitor switch requested";
inline constexpr std::string_view kWindowTarget = "per-window capture target requested";
inline constexpr std::string_view kAdaptToggle = "screen adaptation toggle";

void apply_change(ActiveStreamRequest& active, const StreamSettingsChange& change,
                  core::adapt::RateController& controller);

}  // namespace kestrune::app::play::stream_settings
