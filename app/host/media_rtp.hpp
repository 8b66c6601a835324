#pragma once
// What the media forwarders check and count of each RTP datagram before it
// goes into the session: the validity rules, the XOR group size for a parity
// rate, and the throughput window behind the forwarder's log record.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"

namespace kestrune::app::host {

inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;

inline constexpr std::string_view kMediaHandlersTarget = "kestrune_app::host::handlers";
inline constexpr std::string_view kForwarderThroughputMessage = "mos video forwarder throughput";

// Version 2, the payload type, a header (with its CSRCs and extension)
// inside the datagram, sane padding and a payload that is not empty.
bool valid_rtp(ByteView datagram, std::uint8_t payload_type);

// Datagrams per XOR parity packet for a rate per mille: 0 off, else
// 1000 / rate within 5 to 32.
std::uint8_t xor_group_size(std::uint16_t permille);

// Packets, bytes and sequence gaps of the datagrams the video forwarder
// takes; logged and restarted once a whole second has passed.
class ThroughputWindow {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ThroughputWindow(Clock::time_point start) : start_(start) {}

  void account(std::uint16_t seq, std::size_t bytes, Clock::time_point now);

  std::uint64_t packets() const { return packets_; }
  std::uint64_t gaps() const { return gaps_; }

 private:
  Clock::time_point start_;
  std::uint64_t packets_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t gaps_ = 0;
  bool seen_ = false;
  std::uint16_t last_ = 0;
};

}  // namespace kestrune::app::host
