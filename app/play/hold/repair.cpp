#include "app/play/hold/repair.hpp"

#include <algorithm>
#include <chrono>

namespace kestrune::app::play::hold {

namespace {
constexpr std::uint16_t kHalf = 32768;
constexpr std::uint16_t kMaxGap = 128;
// A resend asked for near a large key frame comes back more than 128 behind
// the newest; within what the receiver's store keeps it is late, not a new
// stream (taken for one, it reset the tracker and the parity's groups, and
// the next packet reset them again).
constexpr std::uint16_t kMaxLate = static_cast<std::uint16_t>(core::service::media::kRsStoreLimit);

// Room left between a third answer's expected arrival and the expiry.
constexpr float kThirdAnswerRoomMs = 5.0f;

void drop_one(std::uint32_t& n) {
  if (n > 0) --n;
}

MonoTime::duration missing_wait_span(float ms) {
  return std::chrono::ceil<MonoTime::duration>(std::chrono::duration<float, std::milli>(std::max(ms, 0.0f)));
}

// When `m` is next to be asked for between the checks, if at all.
std::optional<MonoTime> missing_ask_time(const MissingPacket& m, float expire_ms, float nack_ms, float answer_ms) {
  if (!m.nacked) {
    if (nack_ms >= expire_ms) return std::nullopt;  // given up before
    return m.first_missed + missing_wait_span(nack_ms);
  }
  if (m.last_asked || !(answer_ms > 0.0f)) return std::nullopt;
  const MonoTime overdue = m.asked_at + missing_wait_span(answer_ms);
  const float latest_ms = expire_ms - answer_ms - kThirdAnswerRoomMs;
  if (latest_ms <= 0.0f) return std::nullopt;
  const MonoTime at = std::min(overdue, m.first_missed + std::chrono::floor<MonoTime::duration>(
                                                            std::chrono::duration<float, std::milli>(latest_ms)));
  if (at <= m.asked_at) return std::nullopt;
  return at;
}
}  // namespace

SeqOutcome LossTracker::on_video_seq(RepairState& r, std::uint16_t seq, bool nack, MonoTime now) {
  ++r.received;
  if (auto it = r.missing.find(seq); it != r.missing.end()) {
    r.missing.erase(it);
    drop_one(r.missing_now);
    ++r.nack_ok;
    return {};
  }
  if (!r.last_seq) {
    r.last_seq = seq;
    ++r.expected;
    return {};
  }
  const auto last = *r.last_seq;
  const auto d = static_cast<std::uint16_t>(seq - last);
  if (d == 0) return {};
  if (d >= kHalf && static_cast<std::uint16_t>(last - seq) <= kMaxLate) return {};
  r.last_seq = seq;
  if (d == 1) {
    ++r.expected;
    return {};
  }
  if (d > kMaxGap) {
    // How much of the jump was lost cannot be told: it counts as one step.
    ++r.expected;
    r.missing.clear();
    r.receiver.reset();
    return {SeqOutcome::Kind::Reset, {}};
  }
  r.expected += d;
  r.wire_lost += d - 1u;
  SeqOutcome out;
  std::uint32_t entered = 0;
  for (std::uint16_t s = static_cast<std::uint16_t>(last + 1); s != seq; ++s) {
    // Rebuilt by parity before this packet showed its gap: lost on the wire, yet not missing.
    if (r.receiver.holds(s)) continue;
    r.missing[s] = MissingPacket{now, false};
    ++entered;
    if (nack) out.ask.push_back(s);
  }
  r.missing_now += entered;
  if (nack && entered != 0) {
    r.nack_sent += entered;
    out.kind = SeqOutcome::Kind::Ask;
  }
  return out;
}

void LossTracker::on_repaired(RepairState& r, std::uint16_t seq) {
  if (r.missing.erase(seq) != 0) drop_one(r.missing_now);
  ++r.fec_ok;
}

ScanOutcome LossTracker::scan(RepairState& r, MonoTime now, float expire_ms, float nack_ms, float answer_ms,
                              bool nack) {
  ScanOutcome out;
  for (auto it = r.missing.begin(); it != r.missing.end();) {
    const float age = std::chrono::duration<float, std::milli>(now - it->second.first_missed).count();
    if (age >= expire_ms) {
      it = r.missing.erase(it);
      ++out.given_up;
      continue;
    }
    if (!it->second.nacked && age >= nack_ms) {
      it->second.nacked = true;
      it->second.asked_at = now;
      out.ask.push_back(it->first);
    } else if (it->second.nacked && !it->second.last_asked && !(answer_ms > 0.0f) && it->second.asked_at < now) {
      // Under heavy loss both earlier requests or their resends are lost
      // often enough to freeze the picture; a third round costs a resend.
      it->second.last_asked = true;
      out.ask.push_back(it->first);
    }
    ++it;
  }
  if (nack) r.nack_sent += static_cast<std::uint32_t>(out.ask.size());
  return out;
}

std::vector<std::uint16_t> LossTracker::ask_due(RepairState& r, MonoTime now, float expire_ms, float nack_ms,
                                                 float answer_ms, bool nack) {
  std::vector<std::uint16_t> ask;
  if (!nack) return ask;
  for (auto& [seq, m] : r.missing) {
    const auto at = missing_ask_time(m, expire_ms, nack_ms, answer_ms);
    if (!at || *at > now) continue;
    if (m.nacked) {
      m.last_asked = true;
    } else {
      m.nacked = true;
      m.asked_at = now;
    }
    ask.push_back(seq);
  }
  r.nack_sent += static_cast<std::uint32_t>(ask.size());
  return ask;
}

std::optional<MonoTime> LossTracker::next_ask(const RepairState& r, float expire_ms, float nack_ms, float answer_ms) {
  std::optional<MonoTime> next;
  for (const auto& [seq, m] : r.missing) {
    const auto at = missing_ask_time(m, expire_ms, nack_ms, answer_ms);
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

std::optional<core::service::media::RebuiltPacket> xor_repair(RepairState& r, ByteView body) {
  return r.receiver.on_xor_parity(body);
}

float wire_loss(const RepairState& r) {
  if (r.expected == 0) return 0.0f;
  return static_cast<float>(r.wire_lost) / static_cast<float>(r.expected);
}

}  // namespace kestrune::app::play::hold
