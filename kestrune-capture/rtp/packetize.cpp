/*
 * Turns one access unit into datagrams, each built in the state's single buffer and sent before
 * the next is built. With pacing on, the packets are counted first, because the rate depends on
 * how many must fit into a frame interval. The pacer's schedule carries over from one unit to the
 * next.
 */
#include <algorithm>
#include <cstring>

#include "kestrune-capture/rtp/sender_state.hpp"

namespace kestrune::capture::rtp {

void Pacer::begin(platform::MonoTime now, std::uint32_t frames_per_second, std::shared_ptr<BitrateCell> cell) {
  start = now;
  rate = 0.0;
  fps = std::max<std::uint32_t>(1, frames_per_second);
  counter = 0;
  previous_end.reset();
  bitrate = std::move(cell);
}

platform::MonoTime Pacer::due(std::uint32_t packets) const {
  // The rate is per millisecond, hence the factor 1e6 to nanoseconds: 48 packets at 12 per ms are
  // due 4,000,000 ns after start.
  const double ns = static_cast<double>(packets) / rate * 1e6;
  return *start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Result<void, platform::NetError> packetize(SenderState& state, ByteView au, std::uint32_t rtp_timestamp) {
  const NalUnits units = split_units(au, state.codec);
  if (units.empty()) return {};

  Pacer& pacer = state.pacer;
  if (pacer.on()) {
    const std::uint32_t packets = count_packets(units, state.codec);
    platform::MonoTime now = state.clock->now();
    // If the previous unit's schedule still runs, this one begins at its end, so their bursts do
    // not overlap.
    pacer.start = (pacer.previous_end && *pacer.previous_end > now) ? *pacer.previous_end : now;
    const std::uint32_t kbps = pacer.bitrate ? pacer.bitrate->load() : 0;
    const double by_frame = static_cast<double>(std::max<std::uint32_t>(packets, 1)) * pacer.fps / 1000.0;
    const double by_bitrate =
        static_cast<double>(std::max<std::uint32_t>(kbps, 1)) * 1000.0 * kBitrateHeadroom / kPacketBits / 1000.0;
    // The fastest rate wins: 100 packets at 60 fps need 6 per ms, while 20000 kbit/s gives about
    // 2.3, so 6 is used.
    pacer.rate = std::max({by_frame, by_bitrate, kMinRatePerMs});
    pacer.counter = 0;
  }

  Packetizer packetizer(au, units, state.codec);
  while (auto item = packetizer.next()) {
    std::uint8_t* out = state.buffer.data();
    write_rtp_header(out, item->marker, state.sequence, rtp_timestamp, state.ssrc);
    std::size_t length = kRtpHeaderBytes;
    std::memcpy(out + length, item->header.data(), item->header_length);
    length += item->header_length;
    std::memcpy(out + length, item->payload.data(), item->payload.size());
    length += item->payload.size();

    // The first 48 packets go out without waiting; a deadline is checked before packets 48, 96 and
    // so on, counted from zero.
    if (pacer.on() && pacer.counter > 0 && pacer.counter % kBurstPackets == 0 && pacer.rate > 0) {
      const platform::MonoTime deadline = pacer.due(pacer.counter);
      if (deadline > state.clock->now() && state.timer != nullptr) state.timer->sleep_until(deadline);
    }
    if (pacer.on()) pacer.counter += 1;

    auto sent = state.socket->send(ByteView(out, length));
    if (!sent) return err(std::move(sent).error());
    // Reached after a successful send only; the cast wraps 65535 to 0.
    state.sequence = static_cast<std::uint16_t>(state.sequence + 1);
  }

  if (pacer.on() && pacer.rate > 0) pacer.previous_end = pacer.due(pacer.counter);
  return {};
}

}  // namespace kestrune::capture::rtp
