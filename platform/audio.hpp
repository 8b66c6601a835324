#pragma once
// The machine's sound: playback (render) endpoints, their shared mix format,
// loopback capture of what an endpoint plays, its mute, and the machine-wide
// policy (which endpoint is the default, an endpoint's device format).
//
// Shaped after the endpoint, client and policy objects that the host's sound
// code drives: an enumerator finds endpoints, an endpoint activates an audio
// client or its volume, a client initialised for loopback hands out a
// capture client that delivers packets. Every call answers a value or an
// Error carrying its kind, a code and the system's text for it.
//
// On Linux the sound server behind it is PulseAudio (linux/pulse_audio.cpp):
// an endpoint is a sink, its id the sink's name. The simulation (sim/audio.hpp)
// takes the paths a server cannot be made to take on demand.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace kestrune::platform::audio {

enum class ErrorKind : std::uint8_t {
  DeviceInvalidated,  // the endpoint went away or stopped being the one followed
  WrongEndpointType,  // the endpoint cannot be initialised this way
  Other,
};

inline constexpr std::uint32_t kDeviceInvalidatedCode = 0x88890004;
inline constexpr std::uint32_t kWrongEndpointTypeCode = 0x88890003;
// The code of an answer the sound server did not give in time.
inline constexpr std::uint32_t kTimedOutCode = 8;

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::uint32_t code = 0;
  std::string text;  // the system's text for the code

  static Error other(std::uint32_t code, std::string text) { return {ErrorKind::Other, code, std::move(text)}; }
  static Error device_invalidated(std::string text) {
    return {ErrorKind::DeviceInvalidated, kDeviceInvalidatedCode, std::move(text)};
  }
  static Error wrong_endpoint_type(std::string text) {
    return {ErrorKind::WrongEndpointType, kWrongEndpointTypeCode, std::move(text)};
  }
};

template <class T>
using AudioResult = Result<T, Error>;

// Which use of the default endpoint a call means.
enum class Role : std::uint8_t { Console = 0, Multimedia = 1, Communications = 2 };

// Wave format tags and the sub-formats of the extensible form.
inline constexpr std::uint16_t kFormatPcm = 0x0001;
inline constexpr std::uint16_t kFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kFormatExtensible = 0xFFFE;
using SubFormat = std::array<std::uint8_t, 16>;
// {00000001-0000-0010-8000-00AA00389B71} and {00000003-...} in their byte order.
inline constexpr SubFormat kSubFormatPcm = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr SubFormat kSubFormatIeeeFloat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Bytes of the plain and of the extensible record.
inline constexpr std::size_t kWaveFormatBytes = 18;
inline constexpr std::size_t kWaveFormatExtensibleBytes = 40;

// A wave format record; the last three fields count only in the extensible
// form (format tag 0xFFFE, extra size 22).
struct WaveFormat {
  std::uint16_t format_tag = kFormatPcm;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t extra_size = 0;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  SubFormat sub_format{};

  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

// The record as the system lays it out (little-endian): 18 bytes, or 40 for
// the extensible form.
Bytes wave_format_bytes(const WaveFormat& format);

// The three names an endpoint may carry; a name that is missing or not
// valid UTF-8 is absent.
struct EndpointNames {
  std::optional<std::string> friendly_name;
  std::optional<std::string> interface_friendly_name;
  std::optional<std::string> description;
};

// Stream flags of a loopback capture.
inline constexpr std::uint32_t kStreamFlagLoopback = 0x00020000;
inline constexpr std::uint32_t kStreamFlagEventCallback = 0x00040000;
inline constexpr std::uint32_t kStreamFlagAutoConvertPcm = 0x80000000;
inline constexpr std::uint32_t kStreamFlagSrcDefaultQuality = 0x08000000;

enum class ShareMode : std::uint8_t { Shared, Exclusive };

// The packet at the head of a capture client's queue.
inline constexpr std::uint32_t kBufferFlagSilent = 0x2;
struct Packet {
  const std::uint8_t* data = nullptr;  // null: nothing to copy, treat as silence
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet; 0 when none is waiting.
  virtual AudioResult<std::uint32_t> next_packet_size() = 0;
  // The next packet; its data stays valid until release_buffer.
  virtual AudioResult<Packet> get_buffer() = 0;
  virtual AudioResult<void> release_buffer(std::uint32_t frames) = 0;
};

// An auto-reset event that an audio client sets when data waits.
class AudioEvent {
 public:
  virtual ~AudioEvent() = default;
  virtual void set() = 0;
  // True when it was set within `limit` (it is then unset again).
  virtual bool wait(std::chrono::milliseconds limit) = 0;
};

// What one application's capture delivers: float32 stereo at 48000 Hz.
WaveFormat process_loopback_format();

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // The endpoint's shared-mode mix format; none when the call answered no
  // record (the sound server always answers one).
  virtual AudioResult<std::optional<WaveFormat>> mix_format() = 0;
  // Durations in units of 100 ns.
  virtual AudioResult<void> initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                                       std::int64_t periodicity, const WaveFormat& format) = 0;
  // The capture service of an initialised client; it lives no longer than the client.
  virtual AudioResult<std::unique_ptr<CaptureClient>> capture_client() = 0;
  // The event set when data waits, for a client initialised with
  // kStreamFlagEventCallback; it must outlive the client's use of it.
  virtual AudioResult<void> set_event_handle(AudioEvent& event) = 0;
  virtual AudioResult<void> start() = 0;
  virtual AudioResult<void> stop() = 0;
};

class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual AudioResult<void> set_mute(bool mute) = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The id as the system stores it: bytes that the caller checks as UTF-8.
  virtual AudioResult<std::string> id() = 0;
  // Fails when the endpoint's properties cannot be read.
  virtual AudioResult<EndpointNames> names() = 0;
  // The device format property, a wave format record as bytes; none when unset.
  virtual AudioResult<std::optional<Bytes>> device_format() = 0;
  virtual AudioResult<std::unique_ptr<AudioClient>> activate_audio_client() = 0;
  virtual AudioResult<std::unique_ptr<EndpointVolume>> activate_endpoint_volume() = 0;
};

class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual AudioResult<std::uint32_t> count() = 0;
  virtual AudioResult<std::unique_ptr<Endpoint>> item(std::uint32_t index) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // Fails when the system has no default render endpoint for the role.
  virtual AudioResult<std::unique_ptr<Endpoint>> default_render_endpoint(Role role) = 0;
  // The active render endpoints.
  virtual AudioResult<std::unique_ptr<EndpointCollection>> render_endpoints() = 0;
  virtual AudioResult<std::unique_ptr<Endpoint>> endpoint(std::string_view id) = 0;
};

class PolicyConfig {
 public:
  virtual ~PolicyConfig() = default;
  virtual AudioResult<void> set_default_endpoint(std::string_view id, Role role) = 0;
  // `mix_format` is the raw record the call takes beside the endpoint format.
  virtual AudioResult<void> set_device_format(std::string_view id, const WaveFormat& endpoint_format,
                                              ByteView mix_format) = 0;
  // A virtual sink of ours that plays to nobody, under `name`, shown as
  // `description`, in `format` (channels, rate, samples); fails when the
  // system cannot make one or a sink of that name is already there.
  virtual AudioResult<void> create_virtual_sink(std::string_view name, std::string_view description,
                                                const WaveFormat& format) = 0;
  // Removes the virtual sink of that name: false when there is none; fails
  // for a sink that is not a virtual one (it is left alone).
  virtual AudioResult<bool> remove_virtual_sink(std::string_view name) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // The calling thread's initialisation for the objects below; release it
  // with uninitialize only when it succeeded.
  virtual AudioResult<void> initialize_thread() = 0;
  virtual void uninitialize_thread() = 0;
  virtual AudioResult<std::unique_ptr<DeviceEnumerator>> device_enumerator() = 0;
  virtual AudioResult<std::unique_ptr<PolicyConfig>> policy_config() = 0;
  virtual AudioResult<std::unique_ptr<AudioEvent>> create_event() = 0;
  // A loopback client that hears only the process and its descendants, in
  // process_loopback_format(); it takes the loopback and event-callback
  // stream flags.
  virtual AudioResult<std::unique_ptr<AudioClient>> activate_process_loopback(std::uint32_t pid) = 0;
};

// The machine's sound server: PulseAudio, the server that the environment
// names as libpulse finds it (PULSE_SERVER, the user's runtime folder).
AudioSystem& os_audio();

}  // namespace kestrune::platform::audio
