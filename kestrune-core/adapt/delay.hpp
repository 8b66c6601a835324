#pragma once
// One-way delay trend of the incoming video, from RTP timestamps and arrival
// times: a queue building up on the path shows here long before packets are
// lost. Pure arithmetic; the caller supplies every time.

#include <array>
#include <cstdint>
#include <optional>

namespace kestrune::core::adapt {

enum class DelayState : std::uint8_t { Normal = 0, Overusing = 1, Underusing = 2 };

inline constexpr std::size_t kDelayRingPoints = 20;
inline constexpr double kDelayFirstThreshold = 12.5;
inline constexpr double kNoOveruseTime = -1.0;

struct DelayPacket {
  std::uint32_t rtp_ts = 0;
  double arrival_ms = 0;
  friend bool operator==(const DelayPacket&, const DelayPacket&) = default;
};

struct DelayPoint {
  double x = 0;  // arrival since the first arrival, ms
  double y = 0;  // smoothed delay, ms
  friend bool operator==(const DelayPoint&, const DelayPoint&) = default;
};

// Every field is readable; `update` and `reset` are the only writers the
// controller uses.
struct DelayDetector {
  std::optional<double> first_arrival_ms;
  std::optional<double> last_threshold_update_ms;
  std::optional<double> overuse_start_ms;  // set on entering overuse, cleared on leaving it
  std::optional<DelayPacket> previous;
  double accumulated_delay = 0;
  double smoothed_delay = 0;
  std::array<DelayPoint, kDelayRingPoints> ring{};
  std::size_t ring_start = 0;  // index of the oldest point once the ring is full
  std::size_t ring_count = 0;
  double trend = 0;
  double previous_trend = 0;
  double threshold = kDelayFirstThreshold;
  double overuse_time = kNoOveruseTime;
  std::uint32_t deltas = 0;          // saturating
  std::uint32_t overuse_counter = 0;  // saturating
  DelayState state = DelayState::Normal;

  // One received video frame: its 90 kHz timestamp and the arrival time of
  // its last packet on the caller's millisecond clock.
  DelayState update(std::uint32_t rtp_ts, double now_ms);
  // Back to the state of a fresh detector.
  void reset();

  // min(deltas, 60) × trend × 4, the figure compared with the threshold.
  double modified_trend() const;

  friend bool operator==(const DelayDetector&, const DelayDetector&) = default;
};

}  // namespace kestrune::core::adapt
