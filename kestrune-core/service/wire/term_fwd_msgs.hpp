#pragma once
// Data messages of remote terminals and port forwards, except the data
// segments themselves (`TermData`, `FwdData`), which travel as binary frames
// and live beside the catalogue. Numbers count segments, not bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// Stream data per segment; windows count segments and each user of a stream
// picks its own.
inline constexpr std::size_t kStreamSegmentMaxBytes = 1191;
// An acknowledgement names at most this many out-of-order segments.
inline constexpr std::size_t kStreamMaxSack = 16;
// A close outside the sequence: the stream goes at once.
inline constexpr std::uint32_t kCloseImmediately = 0xFFFFFFFFu;
// A forward serves at most this many forwards per session.
inline constexpr std::size_t kMaxForwardsPerSession = 64;

// Close reasons shown by the other side.
inline constexpr std::string_view kFwdReasonLimit = "limit";
inline constexpr std::string_view kTermReasonClosed = "closed";
inline constexpr std::string_view kTermReasonNoAnswer = "no-answer";

// ---------------------------------------------------------------- terminals

struct TermOpen {
  std::uint32_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TermOpen&, const TermOpen&) = default;
};
KR_JSON_RECORD(TermOpen, "struct variant DataMsgWire::TermOpen", json::field("id", &TermOpen::id),
               json::field("cols", &TermOpen::cols), json::field("rows", &TermOpen::rows))

struct TermAck {
  std::uint32_t id = 0;
  std::uint32_t ack = 0;               // next expected sequence number
  std::vector<std::uint32_t> sack;     // held out of order, ascending
  std::uint32_t wnd = 0;               // free window in segments
  friend bool operator==(const TermAck&, const TermAck&) = default;
};
KR_JSON_RECORD(TermAck, "struct variant DataMsgWire::TermAck", json::field("id", &TermAck::id),
               json::field("ack", &TermAck::ack), json::field("sack", &TermAck::sack),
               json::field("wnd", &TermAck::wnd))

struct TermResize {
  std::uint32_t id = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TermResize&, const TermResize&) = default;
};
KR_JSON_RECORD(TermResize, "struct variant DataMsgWire::TermResize", json::field("id", &TermResize::id),
               json::field("cols", &TermResize::cols), json::field("rows", &TermResize::rows))

struct TermClose {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;  // the close's own number; 0 refuses an open before any data
  std::string reason;
  friend bool operator==(const TermClose&, const TermClose&) = default;
};
KR_JSON_RECORD(TermClose, "struct variant DataMsgWire::TermClose", json::field("id", &TermClose::id),
               json::field("seq", &TermClose::seq), json::field("reason", &TermClose::reason, json::kDefault))

// ---------------------------------------------------------------- forwards

struct FwdOpen {
  std::uint32_t id = 0;
  std::string service;  // the remote device's published service identifier
  friend bool operator==(const FwdOpen&, const FwdOpen&) = default;
};
KR_JSON_RECORD(FwdOpen, "struct variant DataMsgWire::FwdOpen", json::field("id", &FwdOpen::id),
               json::field("service", &FwdOpen::service))

struct FwdAck {
  std::uint32_t id = 0;
  std::uint32_t ack = 0;
  std::vector<std::uint32_t> sack;
  std::uint32_t wnd = 0;
  friend bool operator==(const FwdAck&, const FwdAck&) = default;
};
KR_JSON_RECORD(FwdAck, "struct variant DataMsgWire::FwdAck", json::field("id", &FwdAck::id),
               json::field("ack", &FwdAck::ack), json::field("sack", &FwdAck::sack),
               json::field("wnd", &FwdAck::wnd))

struct FwdClose {
  std::uint32_t id = 0;
  std::uint32_t seq = 0;  // kCloseImmediately: refused or failed, removed at once
  std::string reason;
  friend bool operator==(const FwdClose&, const FwdClose&) = default;
};
KR_JSON_RECORD(FwdClose, "struct variant DataMsgWire::FwdClose", json::field("id", &FwdClose::id),
               json::field("seq", &FwdClose::seq), json::field("reason", &FwdClose::reason, json::kDefault))

// ---------------------------------------------------------------- numbers of the scheme

// The receive segments that `held_bytes` of data waiting for the consumer
// fill: each started kStreamSegmentMaxBytes counts as one.
std::uint64_t stream_used_segments(std::uint64_t held_bytes);

// The receiver's free window of `window` segments while `held_bytes` of data
// wait for the consumer.
std::uint32_t stream_free_window(std::uint64_t held_bytes, std::uint32_t window);

// The sender's limit after an acknowledgement that is not behind the highest
// seen: new segments go out only below it. The peer's `wnd` counts only up
// to the sender's own `window`.
std::uint32_t stream_send_limit(std::uint32_t ack, std::uint32_t wnd, std::uint32_t window);

// A viewer's answer to a close for a terminal it does not know, so that the
// host stops resending it.
TermAck ack_unknown_term_close(const TermClose& close);

// The next forward id after `last` (1, 2, ...; 0 is skipped on wrap).
std::uint32_t next_forward_id(std::uint32_t last);

// The reason a terminal viewer shows for a close.
std::string_view term_close_reason_text(const TermClose& close);

}  // namespace kestrune::core::service::wire
