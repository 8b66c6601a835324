#pragma once
// Data messages that steer a running session: policy, microphone, statistics,
// media repair, encoder rate, camera, privacy, WebRTC, host restart, recording.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// The host's policy for the session.
// Newtype payloads keep their value in `value`.

struct SessionPolicy {
  bool view_only = false;
  std::uint64_t revision = 0;
  friend bool operator==(const SessionPolicy&, const SessionPolicy&) = default;
};
KR_JSON_RECORD(SessionPolicy, "struct variant DataMsgWire::SessionPolicy",
               json::field("view_only", &SessionPolicy::view_only),
               json::field("revision", &SessionPolicy::revision, json::kDefault))

// Microphone sound: PCM s16le, 48 kHz, mono.
struct Audio {
  Bytes value;
  friend bool operator==(const Audio&, const Audio&) = default;
};
struct AudioEnd {
  friend bool operator==(const AudioEnd&, const AudioEnd&) = default;
};
// From the viewer a ClientStats text; from the host a status line.
struct Stats {
  std::string value;
  friend bool operator==(const Stats&, const Stats&) = default;
};
// The viewer's device id, to be connected back to.
struct ReverseRequest {
  std::string value;
  friend bool operator==(const ReverseRequest&, const ReverseRequest&) = default;
};
// Degrees: 0, 90, 180 or 270.
struct DisplayRotation {
  std::uint32_t value = 0;
  friend bool operator==(const DisplayRotation&, const DisplayRotation&) = default;
};
// RTP sequence numbers to resend; 0 asks for a key frame instead.
struct MediaNack {
  std::vector<std::uint16_t> value;
  friend bool operator==(const MediaNack&, const MediaNack&) = default;
  bool is_key_frame_request() const;
};
struct HostRate {
  std::uint32_t kbps = 0;
  bool restart = false;
  friend bool operator==(const HostRate&, const HostRate&) = default;
};
KR_JSON_RECORD(HostRate, "struct variant DataMsgWire::HostRate", json::field("kbps", &HostRate::kbps),
               json::field("restart", &HostRate::restart, json::kDefault))
struct MicWanted {
  bool value = false;
  friend bool operator==(const MicWanted&, const MicWanted&) = default;
};
struct CameraWanted {
  bool value = false;
  friend bool operator==(const CameraWanted&, const CameraWanted&) = default;
};
struct CameraEnd {
  friend bool operator==(const CameraEnd&, const CameraEnd&) = default;
};
struct Privacy {
  bool value = false;
  friend bool operator==(const Privacy&, const Privacy&) = default;
};
struct RtcOffer {
  std::string sdp;
  std::vector<std::string> stun;
  friend bool operator==(const RtcOffer&, const RtcOffer&) = default;
};
KR_JSON_RECORD(RtcOffer, "struct variant DataMsgWire::RtcOffer", json::field("sdp", &RtcOffer::sdp),
               json::field("stun", &RtcOffer::stun, json::kDefault))
struct RtcAnswer {
  std::string sdp;
  std::string error;  // empty on success
  friend bool operator==(const RtcAnswer&, const RtcAnswer&) = default;
};
KR_JSON_RECORD(RtcAnswer, "struct variant DataMsgWire::RtcAnswer", json::field("sdp", &RtcAnswer::sdp, json::kDefault),
               json::field("error", &RtcAnswer::error, json::kDefault))
struct RestartHost {
  friend bool operator==(const RestartHost&, const RestartHost&) = default;
};
struct RestartAck {
  std::string error;  // empty when the restart goes ahead
  std::uint32_t delay_s = 0;
  friend bool operator==(const RestartAck&, const RestartAck&) = default;
};
KR_JSON_RECORD(RestartAck, "struct variant DataMsgWire::RestartAck",
               json::field("error", &RestartAck::error, json::kDefault),
               json::field("delay_s", &RestartAck::delay_s, json::kDefault))
struct Recording {
  bool value = false;
  friend bool operator==(const Recording&, const Recording&) = default;
};

// The viewer's statistics, sent as the text of Stats.
struct ClientStats {
  std::uint32_t v = 0;
  float loss = 0;
  float rtt_ms = 0;
  float jitter_ms = 0;
  std::uint32_t kbps = 0;
  GopMode recovery = GopMode::normal;
  std::uint32_t nack_sent = 0;
  std::uint32_t nack_ok = 0;
  std::uint32_t fec_ok = 0;
  std::string point;  // "1080p60", empty off the ladder
  friend bool operator==(const ClientStats&, const ClientStats&) = default;
};
KR_JSON_RECORD(ClientStats, "struct ClientStats", json::field("v", &ClientStats::v, json::kDefault),
               json::field("loss", &ClientStats::loss, json::kDefault),
               json::field("rtt_ms", &ClientStats::rtt_ms, json::kDefault),
               json::field("jitter_ms", &ClientStats::jitter_ms, json::kDefault),
               json::field("kbps", &ClientStats::kbps, json::kDefault),
               json::field("recovery", &ClientStats::recovery, json::kDefault),
               json::field("nack_sent", &ClientStats::nack_sent, json::kDefault),
               json::field("nack_ok", &ClientStats::nack_ok, json::kDefault),
               json::field("fec_ok", &ClientStats::fec_ok, json::kDefault),
               json::field("point", &ClientStats::point, json::kDefault))

inline constexpr std::uint32_t kClientStatsVersion = 1;
// Joins the items of the host's status line.
inline constexpr std::string_view kStatusSeparator = " \u00b7 ";

std::string encode_client_stats(const ClientStats& stats);
json::Result<ClientStats> read_client_stats(std::string_view text);
// What a host takes from a Stats text: nothing unless it starts with an
// opening brace and reads as a whole ClientStats.
std::optional<ClientStats> host_stats_from_text(std::string_view text);

// The host's side of one session's policy: the revision moves only when the
// right changes, and saturates.
class PolicyRevision {
 public:
  explicit PolicyRevision(bool view_only = false, std::uint64_t revision = 0)
      : view_only_(view_only), revision_(revision) {}
  // The policy to send after the host's user set the right.
  SessionPolicy set(bool view_only);
  SessionPolicy current() const { return {view_only_, revision_}; }

 private:
  bool view_only_;
  std::uint64_t revision_;
};

// The viewer's side: applies a policy unless it is older than the last applied.
class PolicyGate {
 public:
  bool accept(const SessionPolicy& policy);
  std::optional<bool> view_only() const { return view_only_; }

 private:
  std::optional<bool> view_only_;
  std::uint64_t revision_ = 0;
};

}  // namespace kestrune::core::service::wire
