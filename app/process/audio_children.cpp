/*
 * Starts child processes that take raw samples through a pipe and hands each back with that pipe
 * open. The encoder path builds the command, starts it in the job, puts it under a guard, moves
 * the pipe out of the child record and writes a WAV header. The player path walks a fixed table
 * until one program starts. On failure the guard is dropped and the caller gets nothing. On
 * success the caller must write samples in exactly the layout that was announced.
 */
#include "app/process/audio_children.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/pipeline/command.hpp"

namespace kestrune::app::process {

namespace {

// Goes in both WAV size fields, because the length of a live stream is not known when the header
// is written.
constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;
// WAV format tags: 1 is integer PCM, 3 is IEEE float.
constexpr std::uint16_t kWavPcm = 1;
constexpr std::uint16_t kWavFloat = 3;

struct Player {
  std::string_view program;
  std::vector<std::string> args;
};

// Row order is the order of preference. All rows must describe the same sample layout, since the
// caller is not told which player started.
const std::vector<Player>& players() {
  static const std::vector<Player> table = {
      {"paplay", {"--rate=48000", "--channels=1", "--format=s16le", "--raw"}},
      {"pw-cat", {"--playback", "--rate", "48000", "--channels", "1", "--format", "s16", "-"}},
      {"aplay", {"-q", "-f", "S16_LE", "-r", "48000", "-c", "1"}},
  };
  return table;
}

}  // namespace

std::size_t pcm_bytes_per_sample(std::string_view format) { return format == kPcmS16 ? 2 : 4; }

std::size_t pcm_packet_bytes(std::string_view format, std::uint32_t rate, std::uint16_t channels) {
  // 48000 Hz stereo "s16le" gives 2 * 480 * 2 = 1920 bytes. A rate below 100 divides to 0, so the
  // maximum keeps one sample per channel.
  return std::size_t{channels} * std::max<std::size_t>(1, rate / 100) * pcm_bytes_per_sample(format);
}

std::uint8_t pcm_output_channels(std::uint16_t source_channels, std::uint8_t wanted) {
  // An 8-channel source passes `wanted` on unclamped. With 6 channels, 8 wanted becomes 6; a mono
  // source goes out as 2 whatever is wanted.
  if (source_channels == 8) return wanted;
  if (source_channels == 6) return std::min<std::uint8_t>(wanted, 6);
  return 2;
}

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::string_view format, std::uint32_t rate,
                                                     std::uint16_t channels) {
  const auto bytes = static_cast<std::uint32_t>(pcm_bytes_per_sample(format));
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  auto tag = [&](std::size_t at, std::string_view four) { std::copy(four.begin(), four.end(), h.begin() + at); };
  auto u16 = [&](std::size_t at, std::uint16_t v) { store_le(h, at, v); };
  auto u32 = [&](std::size_t at, std::uint32_t v) { store_le(h, at, v); };
  tag(0, "RIFF");
  u32(4, kUnknownLength);
  tag(8, "WAVE");
  tag(12, "fmt ");
  // Size of the format block's body, which fills offsets 20 to 35.
  u32(16, 16);
  u16(20, format == kPcmS16 ? kWavPcm : kWavFloat);
  u16(22, channels);
  u32(24, rate);
  // Bytes per second: 48000 Hz, 2 channels of 4-byte float give 384000.
  u32(28, rate * channels * bytes);
  u16(32, static_cast<std::uint16_t>(channels * bytes));
  u16(34, static_cast<std::uint16_t>(8 * bytes));
  tag(36, "data");
  u32(40, kUnknownLength);
  return h;
}

core::pipeline::ArgList audio_output_args(std::string_view dest, std::uint8_t channels) {
  core::pipeline::ArgList args;
  args.reserve(kAudioOutputArgsCapacity);
  core::pipeline::audio_rtp_args(args, dest, channels);
  return args;
}

std::optional<AudioChild> ffmpeg_pcm_encoder(std::string_view ffmpeg, std::string_view format, std::uint32_t rate,
                                             std::uint16_t channels, std::uint8_t wanted_channels,
                                             std::string_view dest, bool quiet, MediaJob& job) {
  platform::SpawnSpec command;
  command.program = std::string(ffmpeg);
  // The small probe settings keep ffmpeg from holding back live sound to analyse it. These are
  // input options, so they must stand before "-i".
  command.args = {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-probesize", "32",
                  "-analyzeduration", "0", "-f", "wav", "-ignore_length", "1", "-max_size",
                  std::to_string(pcm_packet_bytes(format, rate, channels)), "-i", "pipe:0"};
  for (auto& a : audio_output_args(dest, pcm_output_channels(channels, wanted_channels))) {
    command.args.push_back(std::move(a));
  }
  command.input = platform::Stdio::Pipe;
  // Its standard output (the stream description) is never the program's.
  command.output = platform::Stdio::Null;
  command.error = quiet ? platform::Stdio::Null : platform::Stdio::Inherit;
  command.no_window = true;
  auto started = job.start(command);
  if (!started) return std::nullopt;
  OwnedChild guard(std::move(started).value());
  assign_to_job(*guard.get().process, job);
  platform::OwnedFd input = std::move(guard.get().input);
  // Without its input or its header the child is of no use: the guard ends it.
  if (!input.valid()) return std::nullopt;
  const auto header = wav_header(format, rate, channels);
  // The header has to be the first bytes in the pipe, ahead of any sample.
  if (!platform::write_all(input, ByteView(header.data(), header.size()))) return std::nullopt;
  return AudioChild{std::move(guard), std::move(input)};
}

std::optional<AudioChild> pcm_player_command(MediaJob& job) {
  for (const auto& player : players()) {
    PipedSpec spec;
    spec.program = std::string(player.program);
    spec.args = player.args;
    auto started = spawn_piped(spec, true, job);
    if (!started) continue;
    OwnedChild guard = std::move(started).value();
    platform::OwnedFd input = std::move(guard.get().input);
    // Moving on drops the guard, which ends this player before the next one is tried.
    if (!input.valid()) continue;
    return AudioChild{std::move(guard), std::move(input)};
  }
  return std::nullopt;
}

}  // namespace kestrune::app::process
