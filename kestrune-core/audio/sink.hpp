#pragma once
// Machine-wide playback policy: making an endpoint the default for every
// role, widening an endpoint's device format, redirecting the default output
// to a virtual sink behind a guard, and repairing a redirect that a crash
// left in force.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-core/audio/host.hpp"

namespace kestrune::core::audio::sink {

inline constexpr std::string_view kLogTarget = "kestrune_core::audio::sink";
inline constexpr std::string_view kImpLogTarget = "kestrune_core::audio::sink::imp";

inline constexpr std::string_view kMarkerName = "kestrune-sink-redirect.dev";

inline constexpr std::string_view kAllRolesFailed = "SetDefaultEndpoint failed for all roles: 0x";
inline constexpr std::string_view kSetDeviceFormatFailed = "SetDeviceFormat({channels} ch, {bits} bit) failed: 0x";
inline constexpr std::string_view kCannotPersistMarker = "sink redirect: cannot persist crash-recovery marker: {error}";
inline constexpr std::string_view kRestored = "restored default render endpoint after a prior crash";
inline constexpr std::string_view kRestoreFailed = "sink redirect crash-restore failed: {error}";
inline constexpr std::string_view kMarkerLeftAlone =
    "sink redirect crash-restore: the marker is not a regular file of this user; left alone";

// Device format widening: 48 kHz, and the speaker masks of the layouts.
inline constexpr std::uint32_t kWidenRate = 48000;
inline constexpr std::uint32_t kMaskSurround51 = 0x3F;
inline constexpr std::uint32_t kMaskSurround71 = 0x63F;
inline constexpr std::uint32_t kMaskStereo = 0x3;
inline constexpr std::size_t kMixFormatRecordBytes = 40;

// The redirect marker's path (the local data folder); none without one.
std::optional<std::filesystem::path> redirect_marker_path(const fs::EnvLookup& env = fs::process_env);

// Console, multimedia and communications, each tried; success when one is.
Result<void, std::string> set_default_endpoint(std::string_view id, const AudioHost& host = os_audio_host());

// The wave format the endpoint is set to for `channels`, after the depth of
// the current default's device format (none: unknown).
platform::audio::WaveFormat widened_format(std::uint8_t channels, std::optional<unsigned> depth);

Result<void, std::string> set_device_format(std::string_view id, std::uint8_t channels,
                                            const AudioHost& host = os_audio_host());

// A virtual sink of our own in `channels` at 48 kHz float32, and its removal
// (false: there was none of that name). Failures are "label: text".
inline constexpr std::string_view kCreateVirtualSinkLabel = "CreateVirtualSink";
inline constexpr std::string_view kRemoveVirtualSinkLabel = "RemoveVirtualSink";
Result<void, std::string> create_virtual_sink(std::string_view name, std::string_view description,
                                              std::uint8_t channels, const AudioHost& host = os_audio_host());
Result<bool, std::string> remove_virtual_sink(std::string_view name, const AudioHost& host = os_audio_host());

// Holds a redirect of the default output: when it ends, the previous
// default comes back (when there was one) and the marker goes.
class SinkRedirect {
 public:
  SinkRedirect(std::optional<std::string> previous, std::optional<std::filesystem::path> marker, AudioHost host);
  SinkRedirect(SinkRedirect&& other) noexcept;
  SinkRedirect& operator=(SinkRedirect&& other) noexcept;
  SinkRedirect(const SinkRedirect&) = delete;
  SinkRedirect& operator=(const SinkRedirect&) = delete;
  ~SinkRedirect();

  const std::optional<std::string>& previous() const { return previous_; }
  bool armed() const { return armed_; }

 private:
  void end();

  std::optional<std::string> previous_;
  bool armed_ = true;
  std::optional<std::filesystem::path> marker_;
  AudioHost host_;
};

// Makes the sink the default output, first repairing what a crash left and
// recording the previous default in the marker.
Result<SinkRedirect, std::string> redirect(std::string_view sink_id, const AudioHost& host = os_audio_host());

// When a marker is there: removes it and makes the endpoint it names the
// default again. Logs the outcome; never fails.
void restore_after_crash(const AudioHost& host = os_audio_host());

}  // namespace kestrune::core::audio::sink
