#pragma once
// The loss road: the host's video forwarder (with its retransmission store,
// its Reed-Solomon parity and the viewer feedback that steers it) and the
// viewer's hold task joined through an in-process lossy link in both
// directions, on a manual clock, replaying an encoded stream at its frame
// times. What reaches the viewer program's port is compared with what the
// host sent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tools/loss_road/lossy_link.hpp"
#include "tools/loss_road/road_stream.hpp"

namespace kestrune::tools::loss_road {

// The link's loss from `from` on (since the first frame), until the next phase.
struct LossPhase {
  std::chrono::milliseconds from{0};
  LossShape shape;
};

struct RoadSettings {
  std::vector<LossPhase> loss;          // none: a clean link
  std::chrono::milliseconds delay{10};  // one way, both directions
  std::uint32_t seed = 1;
  // Packets of frames sent from here on, and key-frame requests made from
  // here on, are counted; the time before lets the parity settle.
  std::chrono::milliseconds measure_from{0};
  // Time run on after the last frame, for the last repairs.
  std::chrono::milliseconds tail{1000};
  // The viewer's pings and the host's pongs cross the link untouched, for a
  // road that measures the repair apart from the keepalive's fate.
  bool spare_keepalive = false;
};

// One statistics report as the host took it.
struct HostReport {
  std::chrono::milliseconds at{0};
  float loss = 0;                    // as the viewer reported it
  std::uint16_t parity_permille = 0;  // the host's parity after it
};

struct RoadResult {
  // Media packets of the counted frames, first sends only.
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;        // of those, lost on the way
  std::uint64_t unrepaired = 0;  // of the lost, never at the viewer program's port
  std::uint64_t undelivered = 0;  // of those not lost, never there (0 unless the road is broken)
  std::uint64_t parity = 0;       // parity packets sent while counting
  std::uint64_t resends = 0;      // media packets sent again on request while counting
  std::uint64_t keyframe_requests = 0;  // while counting
  std::uint64_t hold_lines = 0;         // "hold" written to the viewer program, while counting
  std::vector<std::chrono::milliseconds> keyframe_at;  // every request, from the first frame
  std::vector<double> rebuild_ms;  // wall time of each parity payload that rebuilt packets
  std::vector<HostReport> reports;
  // When the hold task ended the session by itself (the host fell silent
  // to it), from the first frame; the road stops there.
  std::optional<std::chrono::milliseconds> ended_at;
  // When the viewer would have ended it had only the host's control
  // messages (its pongs) counted as signs of life, not the media: the first
  // 2 s tick more than 5 s after the last pong.
  std::optional<std::chrono::milliseconds> pong_only_end;

  double loss_share() const { return sent == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(sent); }
  double unrepaired_share() const {
    return lost == 0 ? 0.0 : static_cast<double>(unrepaired) / static_cast<double>(lost);
  }
  double parity_share() const { return sent == 0 ? 0.0 : static_cast<double>(parity) / static_cast<double>(sent); }
  // The q-quantile of the rebuild times (0 when there were none).
  double rebuild_quantile(double q) const;
};

// The error says why the road could not run (the stream or a socket) or
// that the hold task failed.
Result<RoadResult, std::string> run_road(const RoadStream& stream, const RoadSettings& settings);

// "loss 10.0 % in: 9.97 %, unrepaired 0.00 % of 2151, key frames 0, ..." for a log or a benchmark.
std::string describe(const RoadResult& result);

}  // namespace kestrune::tools::loss_road
