/*
 * Checks a datagram's RTP layout, turns a parity rate into a group size, and counts traffic for
 * the log. Only the throughput window keeps state between calls; it has no timer, so a record
 * waits for the next datagram after the second is up.
 */
#include "app/host/media_rtp.hpp"

#include <algorithm>

#include "common/byte_order.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::host {

namespace {
// The fixed header plus one byte of payload.
constexpr std::size_t kMinRtpBytes = 13;
constexpr std::size_t kFixedHeaderBytes = 12;
}  // namespace

bool valid_rtp(ByteView datagram, std::uint8_t payload_type) {
  const std::size_t size = datagram.size();
  if (size < kMinRtpBytes) return false;
  const std::uint8_t first = datagram[0];
  if (first < 0x80 || first > 0xBF) return false;
  if ((datagram[1] & 0x7F) != payload_type) return false;
  std::size_t header = kFixedHeaderBytes + 4 * static_cast<std::size_t>(first & 0x0F);
  if ((first & 0x10) != 0) {
    if (header + 4 > size) return false;
    // First byte 0x92 means two CSRCs and an extension: 12 + 8 = 20, then a length field of 3
    // gives 20 + 4 + 12 = 36. The sum may pass the datagram's end; the final comparison rejects
    // that.
    header += 4 + 4 * static_cast<std::size_t>(load_be<std::uint16_t>(datagram.data() + header + 2));
  }
  std::size_t end = size;
  if ((first & 0x20) != 0) {
    const std::size_t padding = datagram[size - 1];
    if (padding < 1 || padding > size) return false;
    end = size - padding;
  }
  return end > header;
}

std::uint8_t xor_group_size(std::uint16_t permille) {
  if (permille == 0) return 0;
  // A rate of 100 gives 10, 300 gives 3 raised to 5, and 20 gives 50 cut to 32.
  return static_cast<std::uint8_t>(std::clamp<unsigned>(1000u / permille, 5u, 32u));
}

void ThroughputWindow::account(std::uint16_t seq, std::size_t bytes, Clock::time_point now) {
  // Signed 16-bit distance survives the wrap: 65534 then 1 is 3, so two are missing. Late or
  // repeated numbers give zero or less and leave `last_` alone.
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - last_));
  if (seen_ && d >= 2) gaps_ += static_cast<std::uint64_t>(d - 1);
  if (!seen_ || d > 0) {
    last_ = seq;
    seen_ = true;
  }
  ++packets_;
  bytes_ += bytes;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  if (elapsed < std::chrono::seconds(1)) return;
  const std::uint64_t kbps = bytes_ * 8 / static_cast<std::uint64_t>(elapsed.count());
  core::log::info(kMediaHandlersTarget, kForwarderThroughputMessage,
                  {{"pkts", packets_}, {"kbps", kbps}, {"gaps_before_intake", gaps_}});
  packets_ = 0;
  bytes_ = 0;
  gaps_ = 0;
  start_ = now;
}

}  // namespace kestrune::app::host
