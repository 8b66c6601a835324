#pragma once
// The two audio children fed raw samples on their standard input: ffmpeg
// sending the captured system sound as Opus over RTP (the samples presented
// to it as a WAV stream of unknown length), and a system player for 48 kHz
// mono 16-bit sound. Neither logs; a child that cannot be fed is ended at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/process/media_job.hpp"
#include "app/process/owned_child.hpp"
#include "kestrune-core/pipeline/types.hpp"
#include "platform/descriptor.hpp"

namespace kestrune::app::process {

inline constexpr std::string_view kPcmS16 = "s16le";
inline constexpr std::string_view kPcmF32 = "f32le";
inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kAudioOutputArgsCapacity = 25;

// A started audio child and the pipe to its standard input.
struct AudioChild {
  OwnedChild child;
  platform::OwnedFd input;
};

// 2 for "s16le", 4 for every other name (32-bit float).
std::size_t pcm_bytes_per_sample(std::string_view format);
// 10 ms of audio, at least one sample per channel.
std::size_t pcm_packet_bytes(std::string_view format, std::uint32_t rate, std::uint16_t channels);
// What a source is sent as: 8 channels as wanted, 6 as at most 6, the rest as 2.
std::uint8_t pcm_output_channels(std::uint16_t source_channels, std::uint8_t wanted);
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::string_view format, std::uint32_t rate,
                                                     std::uint16_t channels);

// The ffmpeg output arguments of the Opus RTP stream.
core::pipeline::ArgList audio_output_args(std::string_view dest, std::uint8_t channels);

// ffmpeg reading "s16le" or "f32le" samples at `rate` from its standard input
// and sending Opus RTP to `dest`; its output (the stream description) goes
// to the null device, and with `quiet` its errors too. The WAV header is
// written before the answer.
std::optional<AudioChild> ffmpeg_pcm_encoder(std::string_view ffmpeg, std::string_view format, std::uint32_t rate,
                                             std::uint16_t channels, std::uint8_t wanted_channels,
                                             std::string_view dest, bool quiet, MediaJob& job = media_job());

// The first of paplay, pw-cat and aplay that starts, reading 48 kHz mono
// signed 16-bit samples; nothing when none does.
std::optional<AudioChild> pcm_player_command(MediaJob& job = media_job());

}  // namespace kestrune::app::process
