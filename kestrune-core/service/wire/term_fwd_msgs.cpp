/*
 * Works out flow-control windows in whole segments, answers closes for unknown terminals and picks
 * forward ids.
 */
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"

#include <algorithm>
#include <limits>

namespace kestrune::core::service::wire {

std::uint64_t stream_used_segments(std::uint64_t held_bytes) {
  // Rounds up by testing the remainder; adding to held_bytes first could overflow near the 64-bit
  // maximum.
  return held_bytes / kStreamSegmentMaxBytes + (held_bytes % kStreamSegmentMaxBytes != 0 ? 1 : 0);
}

std::uint32_t stream_free_window(std::uint64_t held_bytes, std::uint32_t window) {
  const std::uint64_t units = stream_used_segments(held_bytes);
  // Compared in 64 bits before the cast, so a huge backlog gives 0 and the subtraction cannot
  // wrap.
  return units >= window ? 0 : window - static_cast<std::uint32_t>(units);
}

std::uint32_t stream_send_limit(std::uint32_t ack, std::uint32_t wnd, std::uint32_t window) {
  // Summed in 64 bits and then capped: ack 4294967290 plus 10 stops at 4294967295.
  const std::uint64_t limit = std::uint64_t{ack} + std::min(window, wnd);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
}

TermAck ack_unknown_term_close(const TermClose& close) {
  TermAck ack;
  ack.id = close.id;
  // Close number 7 is answered with 8; the immediate mark goes back unchanged.
  ack.ack = close.seq == kCloseImmediately ? kCloseImmediately : close.seq + 1;
  ack.wnd = 0;
  return ack;
}

std::uint32_t next_forward_id(std::uint32_t last) {
  const std::uint32_t next = last + 1;  // wraps to 0 after the largest id
  return next == 0 ? 1 : next;
}

std::string_view term_close_reason_text(const TermClose& close) {
  // The view can point into close, so it must not outlive it.
  return close.reason.empty() ? kTermReasonClosed : std::string_view(close.reason);
}

}  // namespace kestrune::core::service::wire
