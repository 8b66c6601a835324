#pragma once
// The host's sound to the viewer, started once at every full stream start:
// the session's wish for a silent host handed to the audio redirect, the
// decision whether sound is sent at all, then one of the capture paths (the
// whole mix of the default output or of the silent host's sink, fed as PCM
// into an ffmpeg encoder; or ffmpeg reading the sound server itself), and a
// deferred mute once the capture is running. The capture runs on a thread of
// its own that ends when its encoder goes (the stream's children are ended
// at every restart and at the session's end).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/process/audio_children.hpp"
#include "app/process/child_group.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/audio/host.hpp"
#include "kestrune-core/audio/loopback.hpp"
#include "kestrune-core/pipeline/types.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "platform/address.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::host {

inline constexpr std::string_view kProcessLoopbackUnavailableLog =
    "audio: per-process loopback unavailable (Win10 < 20H1) \u2014 using default-endpoint loopback (whole system mix)";
inline constexpr std::string_view kProcessLoopbackLog = "audio: per-process WASAPI loopback (co-op per-app isolation)";
inline constexpr std::string_view kCaptureOwnsStdin = "capture owns encoder stdin";
// One application's capture: how its failures read.
inline constexpr std::string_view kProcessCaptureEndedLog = "process-loopback capture ended: ";
inline constexpr std::string_view kActivationWaitFailed = "WaitForSingleObject on activation event failed";
inline constexpr std::string_view kActivationResultLabel = "process-loopback activation HRESULT: ";
inline constexpr std::string_view kCreateEventLabel = "CreateEventW(audio): ";
inline constexpr std::string_view kProcessInitializeLabel = "IAudioClient::Initialize (process-loopback): ";
inline constexpr std::string_view kSetEventHandleLabel = "IAudioClient::SetEventHandle: ";
inline constexpr std::string_view kProcessGetServiceLabel = "GetService IAudioCaptureClient (process-loopback): ";
inline constexpr std::string_view kProcessStartLabel = "IAudioClient::Start (process-loopback): ";
inline constexpr std::string_view kProcessDrainLabel = " (process-loopback): ";
// A silent application is still looked at this often.
inline constexpr auto kProcessEventWait = std::chrono::milliseconds(2000);
inline constexpr std::string_view kSurroundNotSentLog =
    "surround sound cannot be sent over RTP by this ffmpeg (multistream Opus); the stream runs without sound";
// What ffmpeg records from the sound server when no source is named.
inline constexpr std::string_view kDefaultMonitorSource = "@DEFAULT_MONITOR@";

// Empty (after trimming), "wasapi" or "loopback" in any ASCII case: the
// whole mix is captured by us rather than by ffmpeg.
bool uses_wasapi_loopback(std::string_view audio_input);
// The trimmed source name, the default output's monitor when empty.
std::string ffmpeg_audio_device(std::string_view audio_input);
// ffmpeg reading the source from the sound server and sending Opus RTP.
core::pipeline::ArgList audio_capture_args(std::string_view device, std::string_view url, std::uint8_t channels);
// Whether one application's sound can be captured apart here: the sound
// server answers.
bool process_loopback_supported();

// The PCM encoder to start: a sample format name ("f32le" or "s16le"), the
// rate and channels it is fed, the channels wanted and where it sends.
struct PcmEncoderSpec {
  std::string ffmpeg;
  std::string format;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint8_t wanted_channels = 2;
  std::string url;
};

// How the audio start and its pump reach the machine; tests replace any of it.
struct HostAudioSystem {
  std::function<bool(std::uint64_t sid, bool want, std::uint32_t layout)> set_host_silent;
  std::function<std::optional<std::string>()> current_sink_id;
  std::function<void()> apply_deferred_mute;
  std::function<Result<core::audio::loopback::MixFormat, std::string>(const std::optional<std::string>& sink)>
      mix_format;
  // pcm_encoder::start: the encoder and its input, the WAV header written.
  std::function<std::optional<process::AudioChild>(const PcmEncoderSpec&)> start_encoder;
  // spawn_in_job: the child listed in the stream's children.
  std::function<Result<void, std::string>(const process::ChildScope&, const std::string& program,
                                          const core::pipeline::ArgList& args)>
      spawn;
  std::function<bool()> process_loopback_supported;
  // The capture's sound server, clock and pauses.
  core::audio::AudioHost audio = core::audio::os_audio_host();
  // Runs a capture thread's body; a detached thread when empty.
  std::function<void(std::function<void()>)> run_thread;
};

// The machine's: the process's audio redirect, the sound server, ffmpeg in the media job.
HostAudioSystem os_host_audio_system();

// What the stream start hands over.
struct HostAudioStart {
  process::ChildScope children;
  std::string ffmpeg;
  shell::AppHandle app;                 // finds config.json
  platform::SocketAddress destination;  // port 0: no sound is sent
  core::service::wire::StreamReq request;
  std::uint64_t sid = 0;
  std::optional<std::uint32_t> target_process;
};

// What the whole-mix capture thread starts with.
struct EndpointPumpStart {
  std::optional<platform::OwnedFd> encoder_stdin;  // present exactly once
  process::ChildScope children;
  std::uint32_t encoder_pid = 0;
  core::audio::loopback::MixFormat format;
  std::optional<std::string> sink;
  std::string ffmpeg;
  std::string url;
  std::uint8_t wanted_channels = 2;
};

// Starts ffmpeg with the arguments into the media job and the stream's children.
Result<void, std::string> spawn_in_job(const process::ChildScope& children, const std::string& program,
                                       const core::pipeline::ArgList& args);

namespace handlers {

// Returns once the capture is started (or every path failed: the stream
// then runs without sound; nothing is reported to the viewer).
void start_host_audio(HostAudioStart start, const HostAudioSystem& system = os_host_audio_system());

// Captures the sound of the process and its descendants into the encoder
// (float32 stereo 48000 Hz) until a write to it fails or the capture does;
// closes the encoder's input when it ends.
void process_loopback_thread(platform::OwnedFd encoder_stdin, std::uint32_t pid,
                             const core::audio::AudioHost& audio = core::audio::os_audio_host());

// Captures the mix into the encoder, and on a new mix format starts an
// encoder to match in place of the old one; ends when its encoder is gone,
// the stream's children were ended or the capture fails.
void endpoint_audio_pump(EndpointPumpStart start, const HostAudioSystem& system);

}  // namespace handlers

}  // namespace kestrune::app::host
