#pragma once
// One ordered, acknowledged, flow-controlled byte stream over a channel of
// data messages that may be lost, repeated or reordered. The stream sends and
// receives nothing itself and owns no timer: its owner hands it what arrived
// and the time, then asks what to send (on_timer) and when to wake up again
// (next_deadline). It belongs to the one task that owns its channel.
//
// Sequence numbers count segments (data or a close) from 0 in each
// direction and compare as plain unsigned numbers. Windows count segments;
// buffered bytes count as whole segments of kStreamSegmentMaxBytes. Times are
// milliseconds (runtime::now_ms).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/forward/byte_queue.hpp"
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"

namespace kestrune::core::forward {

// Who uses a stream decides its window, how much it may queue for sending
// and whether the congestion window applies.
struct StreamParams {
  std::uint32_t window = 0;               // segments
  std::uint64_t send_buffer_limit = 0;    // bytes
  bool congestion_control = false;
};
inline constexpr StreamParams kForwardStream{512, 1'048'576, true};
inline constexpr StreamParams kTerminalStream{32, 65'536, false};

// A received segment.
namespace segment {
struct Data {
  Bytes bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Close {
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace segment
using Segment = std::variant<segment::Data, segment::Close>;

// A segment sent and not yet cumulatively acknowledged.
struct SentSegment {
  Segment payload;
  std::uint64_t sent_at = 0;   // latest transmission
  std::uint64_t deadline = 0;  // sent_at + the timeout of that transmission
  std::uint64_t rto = 0;       // the timeout of the latest transmission
  std::uint32_t transmissions = 0;
  bool sacked = false;  // the peer holds it out of order
  bool marked = false;  // due for a fast retransmission
};

// What the owner sends, in the order given, wrapped with its channel id.
namespace output {
struct Data {
  std::uint32_t seq = 0;
  Bytes data;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Ack {
  std::uint32_t ack = 0;
  std::vector<std::uint32_t> sack;
  std::uint32_t wnd = 0;
  friend bool operator==(const Ack&, const Ack&) = default;
};
struct Close {
  std::uint32_t seq = 0;
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace output
using StreamOutput = std::variant<output::Data, output::Ack, output::Close>;

class ReliableStream {
 public:
  // The side that accepts a channel acknowledges at once, which confirms the
  // channel to the opener.
  static ReliableStream make(std::uint64_t now, const StreamParams& params, bool acknowledge_at_once);

  // Queues the first bytes for sending, as many as the send buffer takes;
  // answers how many (0 once a close is queued or the stream is lost). The
  // caller keeps the rest.
  std::size_t offer(ByteView bytes);
  // The first reason wins.
  void queue_close(std::string reason);

  void on_data(std::uint32_t seq, Segment segment, std::uint64_t now);
  void on_ack(std::uint32_t ack, std::span<const std::uint32_t> sack, std::uint32_t wnd, std::uint64_t now);
  // Retransmissions, then new segments, then at most one acknowledgement.
  std::vector<StreamOutput> on_timer(std::uint64_t now);
  // When on_timer must run next; never earlier than `now`; none once lost.
  std::optional<std::uint64_t> next_deadline(std::uint64_t now) const;

  // Every byte received in order so far; they count against the receive
  // window until reported through consumed().
  Bytes take_received();
  void consumed(std::uint64_t count, std::uint64_t now);
  // The peer asked again for something it has already been answered: the
  // next on_timer acknowledges at once.
  void acknowledge_now(std::uint64_t now) { ack_due_ = now; }

  bool lost() const { return lost_; }
  const std::optional<std::string>& close_received() const { return close_received_; }
  const std::optional<std::string>& close_to_send() const { return close_to_send_; }
  bool close_sent() const { return close_sent_; }
  // Both closes are through and nothing is in flight: the owner drops it.
  bool finished() const { return close_received_ && close_sent_ && in_flight_.empty(); }
  std::size_t in_flight_count() const { return in_flight_.size(); }

  // The rest of the state, for owners' logs and for tests.
  std::optional<std::uint64_t> ack_due() const { return ack_due_; }
  std::size_t send_queue_bytes() const { return send_queue_.size(); }
  std::size_t recv_buffer_bytes() const { return recv_buffer_.size(); }
  std::size_t reorder_count() const { return reorder_.size(); }
  std::uint64_t consumer_pending() const { return consumer_pending_; }
  std::uint64_t srtt() const { return srtt_; }
  std::uint64_t rttvar() const { return rttvar_; }
  std::uint64_t rto() const { return rto_; }
  std::uint64_t last_ack_sent() const { return last_ack_sent_; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint32_t send_limit() const { return send_limit_; }
  std::uint32_t rcv_next() const { return rcv_next_; }
  std::uint32_t last_wnd_sent() const { return last_wnd_sent_; }
  std::uint32_t window() const { return window_; }
  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t ssthresh() const { return ssthresh_; }
  std::uint32_t recover() const { return recover_; }
  // Receive segments the consumer's bytes fill, and what is left of the window.
  std::uint32_t used_receive_segments() const;
  std::uint32_t available_window() const;
  // The in-flight entry of `seq`, if it is in flight.
  const SentSegment* in_flight_entry(std::uint32_t seq) const;

 private:
  ReliableStream() = default;

  SentSegment* entry(std::uint32_t seq);
  std::uint64_t early_retransmit_age() const;
  bool window_allows_new() const;
  bool has_new_segment() const;
  void sample_rtt(std::uint64_t sample);
  std::uint32_t loss_cut() const;
  void mark_for_fast_retransmit();
  void deliver_in_order();
  void update_window_after_consume(std::uint64_t now);

  std::optional<std::uint64_t> ack_due_;
  ByteQueue send_queue_{service::wire::kStreamSegmentMaxBytes};
  ByteQueue recv_buffer_{service::wire::kStreamSegmentMaxBytes};
  std::optional<std::string> close_to_send_;
  std::optional<std::string> close_received_;
  bool close_sent_ = false;
  // Every sequence number from snd_una_ to snd_nxt_ − 1, in order.
  std::deque<SentSegment> in_flight_;
  std::uint64_t srtt_ = 0;  // 0: no sample yet
  std::uint64_t rttvar_ = 0;
  std::uint64_t rto_ = 0;
  std::map<std::uint32_t, Segment> reorder_;
  std::uint64_t consumer_pending_ = 0;
  std::uint64_t last_ack_sent_ = 0;
  std::uint64_t send_buffer_limit_ = 0;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint32_t send_limit_ = 0;
  std::uint32_t rcv_next_ = 0;
  std::uint32_t segs_since_ack_ = 0;
  std::uint32_t last_wnd_sent_ = 0;
  std::uint32_t window_ = 0;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0;
  std::uint32_t ca_count_ = 0;
  std::uint32_t recover_ = 0;
  bool lost_ = false;
  bool congestion_control_ = false;
  // Kept beside the containers so that no rule needs a second walk.
  std::uint32_t sacked_in_flight_ = 0;
  std::optional<std::uint32_t> lowest_held_close_;
};

}  // namespace kestrune::core::forward
