#pragma once
// What the RTP sender keeps between access units, and the one routine that
// packetises, paces and sends an access unit.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-capture/rtp/packetizer.hpp"
#include "kestrune-capture/rtp/video_codec.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "platform/udp.hpp"

namespace kestrune::capture::rtp {

// The stream's target bitrate in kbit/s: written by the encoder, read by the
// pacer once per access unit. A stale read only shifts one frame's pacing.
struct BitrateCell {
  std::atomic<std::uint32_t> kbps{0};

  explicit BitrateCell(std::uint32_t initial = 0) : kbps(initial) {}
  std::uint32_t load() const { return kbps.load(std::memory_order_relaxed); }
  void store(std::uint32_t v) { kbps.store(v, std::memory_order_relaxed); }
};

// Packets of one access unit go out in bursts of this many.
constexpr std::uint32_t kBurstPackets = 48;
// One packet of 1200 bytes on the wire, for the bitrate floor of the rate.
constexpr double kPacketBits = 9600.0;
constexpr double kBitrateHeadroom = 1.1;
constexpr double kMinRatePerMs = 0.001;

struct Pacer {
  std::optional<platform::MonoTime> start;  // absent: pacing off
  double rate = 0.0;                        // packets per millisecond
  std::uint32_t fps = 1;
  std::uint32_t counter = 0;
  std::optional<platform::MonoTime> previous_end;
  std::shared_ptr<BitrateCell> bitrate;

  void begin(platform::MonoTime now, std::uint32_t frames_per_second, std::shared_ptr<BitrateCell> cell);
  bool on() const { return start.has_value(); }
  // start + packets / rate milliseconds.
  platform::MonoTime due(std::uint32_t packets) const;
};

struct SenderState {
  // The high-resolution timer; null when none could be had (deadlines are
  // still computed, nothing waits).
  platform::Sleeper* timer = nullptr;
  std::array<std::uint8_t, kMaxPacketBytes> buffer{};
  Pacer pacer;
  std::unique_ptr<platform::UdpSocket> socket;
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  VideoCodec codec = VideoCodec::H264;
  const platform::Clock* clock = nullptr;
};

// Packetise, pace and send one access unit. A failed send drops the rest of
// the unit; its sequence number is used by the next packet sent.
Result<void, platform::NetError> packetize(SenderState& state, ByteView access_unit, std::uint32_t rtp_timestamp);

}  // namespace kestrune::capture::rtp
