#pragma once
// Muting the default playback endpoint, and repairing a mute that a crash
// left in force (the host's mute fallback keeps a marker while it mutes).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/audio/host.hpp"

namespace kestrune::core::audio::mute {

inline constexpr std::string_view kLogTarget = "kestrune_core::audio::mute";

inline constexpr std::string_view kMarkerName = "kestrune-mute-fallback.active";
// A marker of this content names no endpoint (the form before the muted
// endpoint's id was recorded): the default endpoint is the one unmuted.
inline constexpr std::string_view kMarkerContent = "1";

inline constexpr std::string_view kRestored = "restored host output after a prior crash left the mute-fallback active";
inline constexpr std::string_view kRestoreFailed = "mute-fallback crash-restore: unmute failed: {error}";
inline constexpr std::string_view kMarkerLeftAlone =
    "mute-fallback crash-restore: the marker is not a regular file of this user; left alone";

// Where the mute fallback keeps its marker (the local data folder); none without one.
std::optional<std::filesystem::path> fallback_marker_path(const fs::EnvLookup& env = fs::process_env);

Result<void, std::string> set_output_mute(bool mute, const AudioHost& host = os_audio_host());
// The mute of one endpoint by its id.
Result<void, std::string> set_endpoint_mute(std::string_view id, bool mute, const AudioHost& host = os_audio_host());

// Mutes the default endpoint after writing its id into the marker (a failed
// write is ignored): after a crash the marker names the endpoint to unmute,
// whichever is the default by then (a redirect may have moved it).
Result<void, std::string> mute_default_marked(const AudioHost& host = os_audio_host());

// When the marker is there: removes it and unmutes the endpoint it names
// (the default endpoint for a marker that names none). Logs the outcome;
// never fails. Without a marker nothing happens.
void restore_after_crash(const AudioHost& host = os_audio_host());

}  // namespace kestrune::core::audio::mute
