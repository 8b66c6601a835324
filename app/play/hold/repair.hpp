#pragma once
// What the hold task knows about the video packets of a stream that comes
// inside the session: the repair caches, the packets noticed missing, and the
// counters of the current statistics window.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/service/media/receiver.hpp"

namespace kestrune::app::play::hold {

using core::runtime::MonoTime;

struct MissingPacket {
  MonoTime first_missed{};
  bool nacked = false;      // asked for again after the NACK delay
  bool last_asked = false;  // asked for a third time
  MonoTime asked_at{};      // when it was asked for again
};

struct RepairState {
  // The XOR cache (512) and the Reed-Solomon receiver with its cache (1024).
  core::service::media::MediaReceiver receiver;
  std::map<std::uint16_t, MissingPacket> missing;  // ascending
  std::optional<std::uint16_t> last_seq;

  // The current statistics window.
  std::uint64_t bytes = 0;
  std::uint32_t received = 0;
  std::uint32_t missing_now = 0;
  std::uint32_t nack_sent = 0;
  std::uint32_t nack_ok = 0;
  std::uint32_t fec_ok = 0;
  // The loss on the wire, before any repair: numbers that entered `missing`
  // or were rebuilt before their gap showed, over the numbers the stream
  // moved on by. The host steers its parity from it.
  std::uint32_t wire_lost = 0;
  std::uint32_t expected = 0;

  // One shared copy of the packet, held by both caches.
  void on_video(std::uint16_t seq, ByteView packet) { receiver.store(seq, packet); }
  std::uint8_t xor_count() const { return receiver.xor_group_size(); }
};

// What a received sequence number asks of the caller.
struct SeqOutcome {
  enum class Kind : std::uint8_t { None, Ask, Reset };
  Kind kind = Kind::None;
  std::vector<std::uint16_t> ask;  // ascending, with Ask
  friend bool operator==(const SeqOutcome&, const SeqOutcome&) = default;
};

struct ScanOutcome {
  std::vector<std::uint16_t> ask;
  std::uint32_t given_up = 0;
};

struct LossTracker {
  // Sequence arithmetic modulo 65536: a number at most 1024 behind the newest
  // (what the receiver's store keeps) is late, a step of 2 to 128 opens a
  // gap, anything further resets. A
  // number of the gap that parity already rebuilt is not missing: it is
  // neither asked for nor given up.
  static SeqOutcome on_video_seq(RepairState& r, std::uint16_t seq, bool nack, MonoTime now);
  static void on_repaired(RepairState& r, std::uint16_t seq);
  // Gives up what waited `expire_ms` and asks again for what waited
  // `nack_ms`. Without a measured round trip (`answer_ms` 0) a packet asked
  // for twice is asked a third time at a later scan while it has not expired.
  static ScanOutcome scan(RepairState& r, MonoTime now, float expire_ms, float nack_ms, float answer_ms, bool nack);
  // The same asks at their own instants rather than the 20 ms checks' (on
  // those alone the second came up to 20 ms late and left no room for a
  // third in half the checks' phases), and with a round trip measured a
  // third: when the second's answer is overdue, or earlier if waiting for it
  // would leave its answer no time before the expiry.
  static std::vector<std::uint16_t> ask_due(RepairState& r, MonoTime now, float expire_ms, float nack_ms,
                                            float answer_ms, bool nack);
  // When the next of those asks falls due; none when none waits.
  static std::optional<MonoTime> next_ask(const RepairState& r, float expire_ms, float nack_ms, float answer_ms);
};

// The packet an XOR parity body rebuilds from the XOR cache, if any.
std::optional<core::service::media::RebuiltPacket> xor_repair(RepairState& r, ByteView body);

// The window's loss on the wire as a fraction; 0 when nothing was expected.
float wire_loss(const RepairState& r);

}  // namespace kestrune::app::play::hold
