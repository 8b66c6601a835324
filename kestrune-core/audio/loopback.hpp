#pragma once
// Loopback capture of what a playback endpoint plays, written as raw PCM into
// the standard input of the encoder. Silence keeps flowing when nothing
// plays, a vanished endpoint or a moved default is re-opened within a
// budget, and a new mix format is handed back so the caller can restart its
// encoder to match.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "kestrune-core/audio/host.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::core::audio::loopback {

inline constexpr std::string_view kLogTarget = "kestrune_core::audio::loopback::win_loopback";

inline constexpr int kRetryBudget = 50;
inline constexpr auto kReopenPause = std::chrono::milliseconds(200);
inline constexpr auto kPollPeriod = std::chrono::milliseconds(10);
inline constexpr std::int64_t kBufferDuration100ns = 1'000'000;  // 100 ms
inline constexpr std::uint32_t kStreamFlagsFirst = 0x88020000;   // loopback, PCM conversion, default SRC quality
inline constexpr std::uint32_t kStreamFlagsPlain = 0x00020000;   // loopback only
inline constexpr std::uint32_t kSilenceChunksPerSecond = 100;
inline constexpr std::size_t kZeroBlockBytes = 4096;

// Texts.
inline constexpr std::string_view kUnsupportedDepth = "unsupported loopback bit depth {bits}";
inline constexpr std::string_view kZeroChannels = "loopback mix format reports zero channels";
inline constexpr std::string_view kReopenFailed =
    "WASAPI loopback re-open failed ({error}) — new default endpoint likely not ready yet; retrying within the "
    "re-init budget";
inline constexpr std::string_view kFormatDiffers =
    "WASAPI loopback re-opened a different mix format ({rate}Hz/{channels}ch/{format} vs spawned "
    "{rate}Hz/{channels}ch/{format}) — respawning ffmpeg to match";
inline constexpr std::string_view kInitializePlainLabel = "IAudioClient::Initialize (plain-loopback retry)";
inline constexpr std::string_view kInitializeLabel = "IAudioClient::Initialize";
inline constexpr std::string_view kGetServiceLabel = "GetService IAudioCaptureClient";
inline constexpr std::string_view kStartLabel = "IAudioClient::Start";
inline constexpr std::string_view kNextPacketSizeLabel = "GetNextPacketSize";
inline constexpr std::string_view kGetBufferLabel = "GetBuffer";
inline constexpr std::string_view kDidNotRecover =
    "WASAPI loopback: default render endpoint did not recover after device change";
inline constexpr std::string_view kReinitializing =
    "WASAPI loopback device invalidated / default endpoint changed — re-initializing against the new default render "
    "endpoint";
inline constexpr std::string_view kPinQueryFailed =
    "loopback: querying default render endpoint to re-assert the pin failed: {error} — opening against the current "
    "default";
inline constexpr std::string_view kPinReasserted =
    "loopback: OS default drifted off the pinned (virtual-sink) endpoint — re-asserted it as default before "
    "re-opening capture";
inline constexpr std::string_view kPinReassertFailed =
    "loopback: re-asserting pinned default render endpoint failed: {error} — opening against the current default "
    "instead";
// Steps of opening an endpoint.
inline constexpr std::string_view kGetDeviceLabel = "GetDevice({id})";
inline constexpr std::string_view kActivateClientLabel = "Activate IAudioClient";
inline constexpr std::string_view kGetMixFormatLabel = "GetMixFormat";
inline constexpr std::string_view kMixFormatNull = "GetMixFormat returned null";

enum class SampleFormat : std::uint8_t { S16le, F32le };

// "s16le" or "f32le".
std::string_view sample_format_name(SampleFormat format);

struct MixFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::S16le;
  friend bool operator==(const MixFormat&, const MixFormat&) = default;
};

// Outcomes of a capture.
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct FormatChanged {
  MixFormat format;
  friend bool operator==(const FormatChanged&, const FormatChanged&) = default;
};
struct Failed {
  std::string text;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Outcome = std::variant<Stopped, FormatChanged, Failed>;

// An opened endpoint: its audio client and the mix format it reported.
struct OpenedEndpoint {
  std::unique_ptr<platform::audio::AudioClient> client;
  platform::audio::WaveFormat mix;
};

// By id, or the default render endpoint of the console role.
Result<OpenedEndpoint, std::string> open_endpoint(const std::optional<std::string>& id, const AudioHost& host);

// 16 bits per sample is s16le, 32 bits f32le (whatever the sub-format says);
// any other depth, or no channels, is refused.
Result<MixFormat, std::string> check_mix_format(const platform::audio::WaveFormat& mix);

// The endpoint's mix format as the capture would take it.
Result<MixFormat, std::string> mix_format(const std::optional<std::string>& id,
                                          const AudioHost& host = os_audio_host());

// Writes every waiting packet into the writer.
struct Drained {
  bool writer_closed = false;  // a write failed: the consumer is gone
  bool wrote = false;          // at least one packet went out in this call
};
struct DrainError {
  std::string_view step;  // kNextPacketSizeLabel or kGetBufferLabel
  platform::audio::Error error;
};
Result<Drained, DrainError> drain_packets(platform::audio::CaptureClient& capture, const platform::OwnedFd& writer,
                                          std::uint32_t block_align);

// Captures until the consumer goes away (Stopped), the endpoint's format no
// longer matches `expected` (none: any format) or an error ends it. `pinned`
// names the endpoint to capture, which is also kept the default. The pipe
// is closed when this returns, whatever the outcome.
Outcome capture(platform::OwnedFd pipe, std::optional<std::string> pinned, std::optional<MixFormat> expected,
                const AudioHost& host = os_audio_host());

}  // namespace kestrune::core::audio::loopback
