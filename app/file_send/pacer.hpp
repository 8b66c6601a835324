#pragma once
// Pacing of one acknowledged file send: which chunk goes next and when, from
// a token bucket, a window of chunks in flight sized from the measured round
// trip and delivery rate, a retransmission timeout, and the receiver's
// missing lists. Pure bookkeeping: the caller passes the time in and does
// the sending, so every step can be checked exactly.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/file_send/routes.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::file_send {

using PaceDuration = std::chrono::nanoseconds;

inline constexpr std::uint64_t kFastChunkBytes = 1191;
inline constexpr double kInitialRate = 1048576.0;
inline constexpr double kMinRate = 65536.0;
inline constexpr double kMaxRate = 104857600.0;
inline constexpr double kBucketSeconds = 0.004;
inline constexpr double kMinBucketBytes = 9528.0;
inline constexpr std::size_t kMaxSentSlots = 65536;
inline constexpr auto kWindowExtra = std::chrono::milliseconds(25);
inline constexpr auto kWindowTimeUnknown = std::chrono::milliseconds(125);
inline constexpr double kWindowBandwidthUnknown = 2097152.0;
inline constexpr std::uint32_t kMinWindowChunks = 64;
inline constexpr auto kRtoUnknown = std::chrono::milliseconds(300);
inline constexpr auto kRtoMin = std::chrono::milliseconds(200);
inline constexpr auto kRtoMax = std::chrono::seconds(2);
inline constexpr auto kTimeoutWait = std::chrono::milliseconds(1);
inline constexpr std::uint32_t kTimeoutRequeue = 16;
inline constexpr auto kMinRttWindow = std::chrono::seconds(10);
inline constexpr auto kSrttUnknown = std::chrono::milliseconds(50);
inline constexpr auto kResendGuardExtra = std::chrono::milliseconds(5);
inline constexpr auto kMinSampleInterval = std::chrono::milliseconds(30);
inline constexpr std::size_t kBwSamplesKept = 10;
inline constexpr double kBwUnknown = 524288.0;
inline constexpr double kStartupGrowth = 1.25;
inline constexpr double kStartupGain = 2.0;
inline constexpr double kDrainGain = 0.75;
inline constexpr double kProbeGains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

inline constexpr std::uint8_t kPhaseStartup = 0;
inline constexpr std::uint8_t kPhaseDrain = 1;
inline constexpr std::uint8_t kPhaseProbe = 2;

struct PaceWait {
  PaceDuration wait{};  // always finite and above zero
};
struct PaceSend {
  std::uint32_t index = 0;
  bool resend = false;
};
using PaceStep = std::variant<PaceWait, PaceSend>;

struct SentSlot {
  std::optional<std::uint32_t> index;
  platform::MonoTime sent_at{};
};

struct FileSendPacer {
  std::vector<std::uint32_t> last_missing;
  std::deque<std::uint32_t> resend_queue;
  std::vector<SentSlot> sent_slots;
  std::deque<double> bw_samples;
  PaceDuration min_rtt = PaceDuration::max();  // max: unknown
  PaceDuration prev_min_rtt = PaceDuration::max();
  platform::MonoTime min_rtt_window_start{};
  std::optional<PaceDuration> srtt;
  std::uint8_t phase = kPhaseStartup;
  std::uint8_t stalls = 0;
  double best_bw = 0;
  std::uint8_t cycle = 0;
  double rate = kInitialRate;
  platform::MonoTime last_ack{};
  platform::MonoTime last_timeout{};
  platform::MonoTime last_refill{};
  platform::MonoTime sample_start{};
  std::unordered_set<std::uint32_t> queued;
  std::map<std::uint32_t, platform::MonoTime> resent_at;
  double tokens = 0;
  std::uint32_t total = 0;
  std::uint32_t next_new = 0;
  std::uint32_t got_max = 0;
  std::uint32_t high_max = 0;
  std::uint32_t sample_start_got = 0;
  bool app_limited = false;
  // Chunks the latest timeout gave up on beyond those it queued: out of the
  // count in flight, sent again from lost_next as the window allows.
  std::uint32_t lost_next = 0;
  std::uint32_t lost_end = 0;

  FileSendPacer(std::uint32_t total_chunks, platform::MonoTime now);

  PaceStep next(platform::MonoTime now);
  void on_sent(std::uint32_t index, bool resend, platform::MonoTime now);
  void on_ack(const AckReport& report, platform::MonoTime now);

  // The window of chunks in flight at this moment.
  std::uint32_t window() const;
  PaceDuration rto() const;

 private:
  void queue_resend(std::uint32_t index);
};

}  // namespace kestrune::app::file_send
