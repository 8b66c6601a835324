/*
 * Decides which chunk goes out next or how long to wait. The caller asks next(), confirms each
 * chunk it sends with on_sent() and passes the receiver's reports to on_ack(). Delivery measured
 * in on_ack() sets the rate, which fills the token bucket, and the bandwidth samples, which size
 * the window. When reports stay away, next() itself cuts both and queues chunks again.
 */
#include "app/file_send/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace kestrune::app::file_send {

namespace {

// Time that seems to run backwards counts as none.
PaceDuration since(platform::MonoTime now, platform::MonoTime then) {
  return now > then ? PaceDuration(now - then) : PaceDuration::zero();
}

double seconds(PaceDuration d) { return std::chrono::duration<double>(d).count(); }

// A wait of so many seconds, never zero or unbounded.
PaceDuration wait_for(double secs) {
  const double ns = std::ceil(secs * 1e9);
  // Written as a negation so that a NaN also ends up as the shortest wait.
  if (!(ns >= 1)) return PaceDuration(1);
  if (ns > 1e12) return PaceDuration(static_cast<PaceDuration::rep>(1e12));
  return PaceDuration(static_cast<PaceDuration::rep>(ns));
}

double largest(const std::deque<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

// At least one slot, because indexes are taken modulo the slot count.
FileSendPacer::FileSendPacer(std::uint32_t total_chunks, platform::MonoTime now)
    : sent_slots(std::clamp<std::size_t>(total_chunks, 1, kMaxSentSlots), SentSlot{std::nullopt, now}),
      min_rtt_window_start(now),
      last_ack(now),
      last_timeout(now),
      last_refill(now),
      sample_start(now),
      total(total_chunks) {}

// Twice the best recent bandwidth times the shortest known round trip plus a margin. With nothing
// measured, 0.125 s * 2097152 / 1191 gives 220 chunks.
std::uint32_t FileSendPacer::window() const {
  const PaceDuration least = std::min(min_rtt, prev_min_rtt);
  const PaceDuration time = least == PaceDuration::max() ? PaceDuration(kWindowTimeUnknown) : least + kWindowExtra;
  const double bw = bw_samples.empty() ? kWindowBandwidthUnknown : 2 * largest(bw_samples);
  const double chunks = std::clamp(seconds(time) * bw / static_cast<double>(kFastChunkBytes), 0.0, 4294967295.0);
  return std::max(static_cast<std::uint32_t>(chunks), kMinWindowChunks);
}

PaceDuration FileSendPacer::rto() const {
  const PaceDuration base = srtt ? 3 * *srtt : PaceDuration(kRtoUnknown);
  return std::clamp<PaceDuration>(base, kRtoMin, kRtoMax);
}

void FileSendPacer::queue_resend(std::uint32_t index) {
  if (queued.insert(index).second) resend_queue.push_back(index);
}

// A returned chunk must be confirmed with on_sent(): only that call spends tokens and moves
// next_new on, so without it the same new chunk would be offered again.
PaceStep FileSendPacer::next(platform::MonoTime now) {
  // At the initial rate 4 ms is only about 4194 bytes, so the floor of 9528, eight chunks,
  // applies.
  const double cap = std::max(kBucketSeconds * rate, kMinBucketBytes);
  tokens = std::min(tokens + seconds(since(now, last_refill)) * rate, cap);
  last_refill = std::max(last_refill, now);
  const auto chunk = static_cast<double>(kFastChunkBytes);
  if (tokens < chunk) return PaceWait{wait_for((chunk - tokens) / rate)};

  if (!resend_queue.empty()) {
    const std::uint32_t index = resend_queue.front();
    resend_queue.pop_front();
    queued.erase(index);
    return PaceSend{index, true};
  }

  // Everything up to the highest acknowledged index counts as out of flight; gaps below it come
  // back through the missing lists.
  const std::uint64_t acked = got_max == 0 ? 0 : std::uint64_t{high_max} + 1;
  const std::uint64_t lost_from = std::max<std::uint64_t>(lost_next, acked);
  const std::uint64_t lost_left = lost_end > lost_from ? lost_end - lost_from : 0;
  const std::uint64_t sent_out = next_new > acked ? next_new - acked : 0;
  // With high_max 99, next_new 400 and chunks 116 to 399 given up, 300 are out, 284 of them lost,
  // which leaves 16 in flight.
  const std::uint64_t in_flight = sent_out > lost_left ? sent_out - lost_left : 0;
  if (lost_left > 0 && in_flight < window()) {
    lost_next = static_cast<std::uint32_t>(lost_from) + 1;
    return PaceSend{static_cast<std::uint32_t>(lost_from), true};
  }
  if (next_new < total) {
    if (in_flight < window()) return PaceSend{next_new, false};
  } else {
    // From here on low delivery may only mean there was nothing new to send, so on_ack() treats
    // the sample with care.
    app_limited = true;
  }

  // Counting from the last timeout too makes a long silence cut the rate once per timeout, not on
  // each call.
  const PaceDuration quiet = since(now, std::max(last_ack, last_timeout));
  const PaceDuration timeout = rto();
  if (quiet < timeout) return PaceWait{timeout - quiet};

  rate = std::max(rate * 0.5, kMinRate);
  // Older, higher samples would keep the window wide despite the halved rate.
  bw_samples.assign(1, rate);
  last_timeout = now;
  for (const std::uint32_t index : last_missing) queue_resend(index);
  const std::uint64_t start = got_max == 0 ? 0 : std::uint64_t{high_max} + 1;
  const std::uint64_t end = std::min<std::uint64_t>(start + kTimeoutRequeue, next_new);
  for (std::uint64_t i = start; i < end; ++i) queue_resend(static_cast<std::uint32_t>(i));
  // Nothing past those was acknowledged within a timeout either: it is lost,
  // not in flight, or its count alone would keep the window shut.
  lost_next = static_cast<std::uint32_t>(end);
  lost_end = next_new;
  return PaceWait{kTimeoutWait};
}

void FileSendPacer::on_sent(std::uint32_t index, bool resend, platform::MonoTime now) {
  tokens -= static_cast<double>(kFastChunkBytes);
  if (resend) {
    resent_at[index] = now;
    return;
  }
  // The slots form a ring, so the index is stored to show later whether the slot still belongs to
  // that chunk.
  sent_slots[index % sent_slots.size()] = SentSlot{index, now};
  ++next_new;
}

void FileSendPacer::on_ack(const AckReport& report, platform::MonoTime now) {
  last_ack = std::max(last_ack, now);
  const std::uint32_t got = report.got;
  const std::uint32_t high = report.high;
  if (got > 0) {
    // Only a report that moves the highest index forward gives a round trip; a repeated one would
    // measure the time since an old send.
    const bool may_sample = got_max == 0 || high > high_max;
    got_max = std::max(got_max, got);
    if (may_sample) {
      high_max = std::max(high_max, high);
      const SentSlot& slot = sent_slots[high % sent_slots.size()];
      // Only a chunk sent once says how long a round trip takes.
      if (slot.index == high && !resent_at.contains(high)) {
        const PaceDuration rtt = since(now, slot.sent_at);
        // Each new value weighs one eighth: 80 ms followed by 40 ms gives 75 ms.
        srtt = srtt ? (7 * *srtt + rtt) / 8 : rtt;
        if (since(now, min_rtt_window_start) > kMinRttWindow) {
          // The previous period's minimum is kept for one more period, so window() does not lose
          // the low value all at once.
          prev_min_rtt = min_rtt;
          min_rtt = rtt;
          min_rtt_window_start = now;
        } else {
          min_rtt = std::min(min_rtt, rtt);
        }
      }
    }
  }

  const PaceDuration smoothed = srtt.value_or(PaceDuration(kSrttUnknown));
  // A chunk resent more recently than this may still be on its way. With no round trip known the
  // guard is 50 * 5 / 4 + 5 = 67.5 ms.
  const PaceDuration guard = smoothed * 5 / 4 + kResendGuardExtra;
  for (const std::uint32_t index : report.missing) {
    if (index >= next_new || queued.contains(index)) continue;
    auto it = resent_at.find(index);
    if (it != resent_at.end() && since(now, it->second) < guard) continue;
    queue_resend(index);
  }
  // Kept for the timeout in next(), which queues this list again.
  last_missing = report.missing;

  // Resend times below the first gap are no longer needed. The front of the missing list is taken
  // as its lowest index.
  if (got > 0) {
    std::uint32_t first = 0;
    if (!report.missing.empty()) {
      first = report.missing.front();
    } else {
      first = high == UINT32_MAX ? UINT32_MAX : high + 1;
    }
    resent_at.erase(resent_at.begin(), resent_at.lower_bound(first));
  }

  const PaceDuration elapsed = since(now, sample_start);
  const PaceDuration interval = std::max<PaceDuration>(smoothed, kMinSampleInterval);
  // Too short a span to measure; the counters stay, so the next report covers a longer one.
  if (elapsed < interval) return;

  const std::uint32_t delivered = got_max > sample_start_got ? got_max - sample_start_got : 0;
  const double sample = static_cast<double>(delivered) * static_cast<double>(kFastChunkBytes) / seconds(elapsed);
  // A sample taken while short of new chunks counts only if it beats the best one kept, or if
  // there is none.
  if (!(app_limited && !bw_samples.empty() && sample <= largest(bw_samples))) {
    bw_samples.push_back(sample);
    if (bw_samples.size() > kBwSamplesKept) bw_samples.pop_front();
  }
  const double bw = bw_samples.empty() ? kBwUnknown : largest(bw_samples);

  double gain = 1;
  // The rate doubles the bandwidth while that grows by a quarter. Two rounds without such growth
  // are tolerated; the third switches to draining.
  if (phase == kPhaseStartup) {
    if (bw >= best_bw * kStartupGrowth) {
      best_bw = bw;
      stalls = 0;
      gain = kStartupGain;
    } else if (stalls < 2) {
      ++stalls;
      gain = kStartupGain;
    } else {
      phase = kPhaseDrain;
      gain = kDrainGain;
    }
  } else if (phase == kPhaseDrain) {
    phase = kPhaseProbe;
    // Starting at 2 gives gain 1 now and for the next five rounds, before the cycle wraps to the
    // 1.25 probe and the 0.75 that follows it.
    cycle = 2;
    gain = 1;
  } else {
    cycle = static_cast<std::uint8_t>((cycle + 1) % 8);
    gain = kProbeGains[cycle];
  }
  // The lower bound also keeps next() from dividing by zero.
  rate = std::clamp(bw * gain, kMinRate, kMaxRate);
  sample_start = now;
  sample_start_got = got_max;
  app_limited = false;
}

}  // namespace kestrune::app::file_send
