/*
 * Keeps both directions of one stream as plain state that arrivals change and on_timer turns into
 * messages. Bytes from offer wait unnumbered in send_queue_; on_timer cuts them into numbered
 * segments, which stay in in_flight_ until on_ack passes them. on_data moves segments into
 * recv_buffer_, through reorder_ when something is missing, and the owner empties it with
 * take_received and then reports consumed so that the window opens again. Receiving methods only
 * set ack_due_, so the owner must run on_timer at next_deadline for anything to leave. Once lost_
 * is set, neither arrivals nor the timer do any more work.
 */
#include "kestrune-core/forward/reliable_stream.hpp"

#include <algorithm>
#include <utility>

#include "common/overloaded.hpp"

namespace kestrune::core::forward {
namespace {

using service::wire::kStreamMaxSack;
using service::wire::kStreamSegmentMaxBytes;

constexpr std::uint64_t kInitialRtoMs = 300;
constexpr std::uint64_t kMinRtoMs = 60;
constexpr std::uint64_t kMaxRtoMs = 3000;
// Keeps the timeout above the round trip when the variance shrinks to nothing: a steady 100 ms
// gives 110, not 100.
constexpr std::uint64_t kMinRttvarTermMs = 10;
constexpr std::uint64_t kMinEarlyRetransmitSlackMs = 4;
constexpr std::uint64_t kDelayedAckMs = 5;
constexpr std::uint32_t kMaxDelayedSegments = 7;
constexpr std::uint64_t kKeepAliveAckMs = 1000;
constexpr std::uint32_t kInitialCwndSegments = 32;
constexpr std::uint32_t kMinCwndSegments = 32;
// Without congestion control no more than this is ever out.
constexpr std::uint32_t kUncontrolledInFlightSegments = 32;
constexpr std::uint32_t kSacksAboveToMark = 3;
// A segment due again after this many sends gives the stream up.
constexpr std::uint32_t kMaxTransmissions = 12;

// Copies the payload, because the in-flight entry must keep its own for a later retransmission.
StreamOutput output_of(std::uint32_t seq, const Segment& payload) {
  return std::visit(overloaded{[&](const segment::Data& d) -> StreamOutput { return output::Data{seq, d.bytes}; },
                               [&](const segment::Close& c) -> StreamOutput { return output::Close{seq, c.reason}; }},
                    payload);
}

// Answers 0 when `now` lies before `since`, where the unsigned difference would wrap to a huge
// age.
std::uint64_t elapsed(std::uint64_t since, std::uint64_t now) { return now > since ? now - since : 0; }

}  // namespace

ReliableStream ReliableStream::make(std::uint64_t now, const StreamParams& params, bool acknowledge_at_once) {
  ReliableStream s;
  if (acknowledge_at_once) s.ack_due_ = now;
  s.rto_ = kInitialRtoMs;
  s.last_ack_sent_ = now;
  s.send_buffer_limit_ = params.send_buffer_limit;
  // Until the first acknowledgement the peer is taken to have the same full window, so segments 0
  // to window - 1 may go out.
  s.send_limit_ = params.window;
  s.last_wnd_sent_ = params.window;
  s.window_ = params.window;
  s.cwnd_ = kInitialCwndSegments;
  s.ssthresh_ = params.window;
  s.congestion_control_ = params.congestion_control;
  return s;
}

// ---------------------------------------------------------------- the consumer side

std::size_t ReliableStream::offer(ByteView bytes) {
  if (close_to_send_ || lost_) return 0;
  const std::uint64_t queued = send_queue_.size();
  // The limit covers only bytes not yet cut into segments; those in flight no longer count. The
  // comparison keeps the subtraction from wrapping.
  const std::uint64_t room = queued >= send_buffer_limit_ ? 0 : send_buffer_limit_ - queued;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
  send_queue_.append(bytes.first(count));
  return count;
}

void ReliableStream::queue_close(std::string reason) {
  if (!close_to_send_) close_to_send_ = std::move(reason);
}

// Moving bytes from recv_buffer_ to consumer_pending_ leaves their sum, and so the announced
// window, unchanged. Only consumed() frees space.
Bytes ReliableStream::take_received() {
  consumer_pending_ += recv_buffer_.size();
  return recv_buffer_.take_all();
}

void ReliableStream::consumed(std::uint64_t count, std::uint64_t now) {
  consumer_pending_ = consumer_pending_ > count ? consumer_pending_ - count : 0;
  update_window_after_consume(now);
}

void ReliableStream::update_window_after_consume(std::uint64_t now) {
  // A reopened or much larger window is announced at once, not at the next keep-alive.
  const bool reopened = last_wnd_sent_ == 0 && used_receive_segments() < window_;
  // With a window of 512 and 100 last announced, an acknowledgement falls due once 228 segments
  // are free. Smaller gains wait for the next acknowledgement, which saves a message per small
  // read.
  if (reopened || std::uint64_t{available_window()} >= std::uint64_t{last_wnd_sent_} + window_ / 4) ack_due_ = now;
}

std::uint32_t ReliableStream::available_window() const {
  return service::wire::stream_free_window(consumer_pending_ + recv_buffer_.size(), window_);
}

std::uint32_t ReliableStream::used_receive_segments() const {
  const std::uint64_t units = service::wire::stream_used_segments(consumer_pending_ + recv_buffer_.size());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(units, UINT32_MAX));
}

// ---------------------------------------------------------------- receiving

void ReliableStream::on_data(std::uint32_t seq, Segment segment, std::uint64_t now) {
  if (lost_) return;
  // Whatever cannot be taken is answered at once, so the peer stops resending
  // it and learns the current window.
  if ((lowest_held_close_ && *lowest_held_close_ < seq) || close_received_ || seq < rcv_next_ ||
      seq - rcv_next_ >= available_window()) {
    // The test for seq < rcv_next_ comes before the subtraction, which therefore cannot wrap. With
    // rcv_next_ at 10 and 4 segments free, 10 to 13 are taken and 14 is refused.
    ack_due_ = now;
    return;
  }
  if (seq == rcv_next_ && reorder_.empty() && std::holds_alternative<segment::Data>(segment)) {
    // The common case: in order with nothing held, straight to the consumer.
    recv_buffer_.append(std::move(std::get<segment::Data>(segment).bytes));
    ++rcv_next_;
  } else {
    const bool is_close = std::holds_alternative<segment::Close>(segment);
    // A repeated number keeps the copy already held. A close may still arrive below one already
    // held, hence the minimum.
    if (reorder_.try_emplace(seq, std::move(segment)).second && is_close) {
      lowest_held_close_ = std::min(lowest_held_close_.value_or(seq), seq);
    }
    deliver_in_order();
  }
  ++segs_since_ack_;
  // In-order segments share one delayed acknowledgement, and the eighth since the last one makes
  // it due at once. A gap or a close does so too, so the peer soon learns what is missing. A delay
  // already running is not extended, or steady arrivals would keep postponing it.
  if (segs_since_ack_ <= kMaxDelayedSegments && reorder_.empty() && !close_received_) {
    if (!ack_due_) ack_due_ = now + kDelayedAckMs;
  } else {
    ack_due_ = now;
  }
}

void ReliableStream::deliver_in_order() {
  // Looks up the next expected number again after each delivery. With 6 and 7 held and rcv_next_
  // at 5, the arrival of 5 delivers all three and leaves rcv_next_ at 8.
  for (auto it = reorder_.find(rcv_next_); it != reorder_.end(); it = reorder_.find(rcv_next_)) {
    Segment seg = std::move(it->second);
    reorder_.erase(it);
    ++rcv_next_;
    if (auto* data = std::get_if<segment::Data>(&seg)) {
      recv_buffer_.append(std::move(data->bytes));
      continue;
    }
    // A close ends the peer's stream: nothing numbered after it is delivered,
    // and it is answered by a close.
    close_received_ = std::move(std::get<segment::Close>(seg).reason);
    if (!close_to_send_) close_to_send_ = std::string();
    lowest_held_close_.reset();
    // The map is ordered by sequence number, so the first close found is the lowest.
    for (const auto& [held_seq, held] : reorder_) {
      if (std::holds_alternative<segment::Close>(held)) {
        lowest_held_close_ = held_seq;
        break;
      }
    }
    return;
  }
}

// ---------------------------------------------------------------- acknowledgements

void ReliableStream::on_ack(std::uint32_t ack, std::span<const std::uint32_t> sack, std::uint32_t wnd,
                            std::uint64_t now) {
  if (lost_) return;
  // Never beyond what was sent, or the loop below would pop from an empty queue.
  ack = std::min(ack, snd_nxt_);
  std::uint32_t newly_acked = 0;
  std::optional<std::uint64_t> sample;
  // An acknowledgement equal to snd_una_ still updates the send limit. An older one does not, so
  // its outdated window is ignored, though its sack list is still used.
  if (ack >= snd_una_) {
    for (; snd_una_ < ack; ++snd_una_) {
      const SentSegment& e = in_flight_.front();
      // A sacked segment was counted as acknowledged when its sack came, so it must not grow the
      // congestion window twice.
      if (e.sacked) {
        --sacked_in_flight_;
      } else {
        ++newly_acked;
        // Only a segment sent once gives a round-trip sample; after a resend nobody can tell which
        // copy was acknowledged.
        if (e.transmissions == 1) sample = elapsed(e.sent_at, now);
      }
      in_flight_.pop_front();
    }
    send_limit_ = service::wire::stream_send_limit(ack, wnd, window_);
  }
  for (const std::uint32_t seq : sack) {
    SentSegment* e = entry(seq);
    // Skips numbers no longer or not yet in flight, and repeats of an earlier sack.
    if (e == nullptr || e->sacked) continue;
    e->sacked = true;
    ++sacked_in_flight_;
    ++newly_acked;
    if (e->transmissions == 1) sample = elapsed(e->sent_at, now);
  }
  if (sample) sample_rtt(*sample);

  if (congestion_control_ && newly_acked > 0) {
    if (cwnd_ < ssthresh_) {
      cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cwnd_} + newly_acked, window_));
    } else {
      // Past ssthresh_ the window grows by one for each full window acknowledged: cwnd_ 100 with
      // ca_count_ 95 and 10 new ones becomes 101, with 5 carried over.
      ca_count_ += newly_acked;
      while (ca_count_ >= cwnd_) {
        ca_count_ -= cwnd_;
        cwnd_ = std::min(cwnd_ + 1, window_);
      }
    }
  }
  mark_for_fast_retransmit();
}

void ReliableStream::sample_rtt(std::uint64_t s) {
  if (srtt_ == 0) {
    srtt_ = std::max<std::uint64_t>(s, 1);
    rttvar_ = s / 2;
  } else {
    const std::uint64_t diff = srtt_ > s ? srtt_ - s : s - srtt_;
    // The variance must be updated first, as it uses the deviation from the old average. After a
    // first sample of 100 (average 100, variance 50, timeout 300), a sample of 60 gives variance
    // 47, average 95 and timeout 283.
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + s) / 8;
  }
  rto_ = std::clamp(srtt_ + std::max(4 * rttvar_, kMinRttvarTermMs), kMinRtoMs, kMaxRtoMs);
}

std::uint32_t ReliableStream::loss_cut() const {
  // Half while still in slow start, 70 percent after it: 200 becomes 100 or 140.
  return cwnd_ < ssthresh_ ? cwnd_ / 2 : static_cast<std::uint32_t>(std::uint64_t{cwnd_} * 7 / 10);
}

void ReliableStream::mark_for_fast_retransmit() {
  if (sacked_in_flight_ < kSacksAboveToMark) return;
  // One pass from the top: an entry is marked once three sacked ones lie above it.
  std::uint32_t sacked_above = 0;
  std::optional<std::uint32_t> lowest_marked;
  std::uint32_t seq = snd_nxt_;
  for (auto it = in_flight_.rbegin(); it != in_flight_.rend(); ++it) {
    // seq starts one past the newest segment, so it is lowered before use. With 10 to 14 in flight
    // and 12 to 14 sacked, 11 and 10 are marked and 10 is the lowest.
    --seq;
    if (it->sacked) {
      ++sacked_above;
    } else if (!it->marked && sacked_above >= kSacksAboveToMark) {
      it->marked = true;
      lowest_marked = seq;
    }
  }
  if (!lowest_marked || !congestion_control_) return;
  ca_count_ = 0;
  // Losses among segments sent before the last cut belong to the same event. After a cut with
  // snd_nxt_ at 50, only a loss at 50 or above cuts again.
  if (*lowest_marked >= recover_) {
    cwnd_ = ssthresh_ = std::max(loss_cut(), kMinCwndSegments);
    recover_ = snd_nxt_;
  }
}

// ---------------------------------------------------------------- sending

std::vector<StreamOutput> ReliableStream::on_timer(std::uint64_t now) {
  std::vector<StreamOutput> out;
  if (lost_) return out;

  const std::uint64_t early_age = early_retransmit_age();
  std::optional<std::uint32_t> first_timed_out;
  std::uint32_t seq = snd_una_;
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it, ++seq) {
    SentSegment& e = *it;
    if (e.sacked) continue;
    const bool timed_out = e.deadline <= now;
    // A marked segment also waits until its latest copy is old enough. Without this, each
    // acknowledgement that marks it again would trigger another resend before the last one could
    // be answered.
    if (!timed_out && !(e.marked && now >= e.sent_at + early_age)) continue;
    if (e.transmissions >= kMaxTransmissions) {
      lost_ = true;
      // Drops the retransmissions already gathered in this call as well.
      return {};
    }
    if (timed_out) {
      // Doubles the segment's own timeout, not rto_, so segments that expire together do not
      // compound: two sent with 300 both get 600.
      rto_ = std::max(std::min(2 * e.rto, kMaxRtoMs), rto_);
      if (!first_timed_out) first_timed_out = seq;
    }
    ++e.transmissions;
    e.marked = false;
    e.sent_at = now;
    e.rto = rto_;
    e.deadline = now + rto_;
    out.push_back(output_of(seq, e.payload));
  }
  if (first_timed_out && congestion_control_ && *first_timed_out >= recover_) {
    // loss_cut reads cwnd_ and ssthresh_, so this must precede the reset of cwnd_.
    ssthresh_ = std::max(loss_cut(), kMinCwndSegments);
    cwnd_ = kMinCwndSegments;
    recover_ = snd_nxt_;
    ca_count_ = 0;
  }

  while (window_allows_new() && snd_nxt_ < send_limit_) {
    Segment payload;
    // The close gets its number only when the queue is empty, so it follows every byte accepted by
    // offer.
    if (!send_queue_.empty()) {
      payload = segment::Data{send_queue_.take(kStreamSegmentMaxBytes)};
    } else if (close_to_send_ && !close_sent_) {
      payload = segment::Close{*close_to_send_};
      close_sent_ = true;
    } else {
      break;
    }
    out.push_back(output_of(snd_nxt_, payload));
    in_flight_.push_back(SentSegment{std::move(payload), now, now + rto_, rto_, 1, false, false});
    ++snd_nxt_;
  }

  const bool ack_has_come = ack_due_ && *ack_due_ <= now;
  // The keep-alive repeats the current window, so a peer blocked on a lost window update does not
  // stay blocked.
  if (ack_has_come || (!finished() && now >= last_ack_sent_ + kKeepAliveAckMs)) {
    output::Ack a;
    a.ack = rcv_next_;
    // Reports the lowest held numbers first when more are held than one message may list.
    for (auto it = reorder_.begin(); it != reorder_.end() && a.sack.size() < kStreamMaxSack; ++it) {
      a.sack.push_back(it->first);
    }
    a.wnd = available_window();
    ack_due_.reset();
    segs_since_ack_ = 0;
    last_ack_sent_ = now;
    last_wnd_sent_ = a.wnd;
    out.push_back(std::move(a));
  }
  return out;
}

// Mirrors the conditions of on_timer and must change with them; otherwise the owner sleeps past
// due work or wakes for nothing.
std::optional<std::uint64_t> ReliableStream::next_deadline(std::uint64_t now) const {
  if (lost_) return std::nullopt;
  std::optional<std::uint64_t> next;
  const auto consider = [&](std::uint64_t t) { next = std::min(next.value_or(t), t); };
  const std::uint64_t early_age = early_retransmit_age();
  for (const SentSegment& e : in_flight_) {
    if (e.sacked) continue;
    consider(e.marked ? std::min(e.deadline, e.sent_at + early_age) : e.deadline);
  }
  if (window_allows_new() && snd_nxt_ < send_limit_ && has_new_segment()) consider(now);
  if (ack_due_) consider(*ack_due_);
  if (!finished()) consider(last_ack_sent_ + kKeepAliveAckMs);
  if (next && *next < now) next = now;
  return next;
}

std::uint64_t ReliableStream::early_retransmit_age() const {
  const std::uint64_t margin = srtt_ != 0 ? srtt_ : rto_;
  // A round trip plus a quarter of it, at least 4 ms: 100 gives 125 and 8 gives 12.
  return margin + std::max(margin / 4, kMinEarlyRetransmitSlackMs);
}

bool ReliableStream::window_allows_new() const {
  const std::size_t all = in_flight_.size();
  if (!congestion_control_) return all < kUncontrolledInFlightSegments;
  // Sacked segments have left the network, so they do not count against the congestion window, but
  // they still count against window_, which bounds in_flight_. With 100 in flight, 70 sacked and
  // cwnd_ 32, two more may go.
  return all - sacked_in_flight_ < std::min(window_, cwnd_) && all < window_;
}

bool ReliableStream::has_new_segment() const { return !send_queue_.empty() || (close_to_send_ && !close_sent_); }

SentSegment* ReliableStream::entry(std::uint32_t seq) {
  return const_cast<SentSegment*>(std::as_const(*this).in_flight_entry(seq));
}

const SentSegment* ReliableStream::in_flight_entry(std::uint32_t seq) const {
  if (seq < snd_una_ || seq >= snd_nxt_) return nullptr;
  // Numbers in flight have no gaps, so the distance from snd_una_ is the index.
  return &in_flight_[seq - snd_una_];
}

}  // namespace kestrune::core::forward
