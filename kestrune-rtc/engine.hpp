#pragma once
// The WebRTC engine: a browser's offer in, our answer out, ICE-lite checks
// answered, DTLS-SRTP set up, then H.264 and Opus out under SRTP with the
// browser's RTCP answered (retransmissions, key-frame requests, statistics). It does no I/O of its own: the
// owner feeds it datagrams and instants and drains what it wants sent. One
// owner calls it at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "kestrune-rtc/types.hpp"
#include "platform/clock.hpp"

namespace kestrune::rtc {

struct Config {
  bool h264 = true;
  bool opus = true;
  int playout_delay_extension_id = 12;
};

struct Candidate {
  enum class Type { host, server_reflexive };
  Type type = Type::host;
  Endpoint address;
  std::optional<Endpoint> base;  // a server-reflexive candidate's local address
  std::string protocol = "udp";
};

struct PayloadConfig {
  std::uint8_t pt = 0;
  std::string codec;  // "H264" or "opus"
  std::string fmtp;
  friend bool operator==(const PayloadConfig&, const PayloadConfig&) = default;
};

enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected };

struct Transmit {
  Endpoint source, destination;
  std::vector<std::uint8_t> bytes;
};
struct Timeout {
  platform::MonoTime instant;
};
struct Connected {};
struct IceStateChanged {
  IceConnectionState state;
};
// The browser asks for a key picture on a sending track (picture loss or full intra request).
enum class KeyframeKind { PLI, FIR };
struct KeyframeRequest {
  MediaId mid;
  KeyframeKind kind;
};
// Data channels: the browser opened one, closed one, or sent on one. Bytes are
// the user's input and never logged.
struct ChannelOpen {
  std::uint16_t id = 0;
  std::string label, protocol;
};
struct ChannelClose {
  std::uint16_t id = 0;
};
struct ChannelData {
  std::uint16_t id = 0;
  bool binary = false;
  std::vector<std::uint8_t> bytes;
};
using Event = std::variant<Connected, IceStateChanged, KeyframeRequest, ChannelOpen, ChannelClose, ChannelData>;

// The playout-delay header extension's values, in milliseconds (sent in 10 ms steps).
struct PlayoutDelay {
  std::uint16_t min_ms = 0, max_ms = 0;
};

// One RTP payload for a sending track: H.264 as RFC 6184 packetizes it (single
// NAL units, FU-A, STAP-A) or one Opus frame. Sequence numbers and timestamps
// are the source's; the engine sends continuous numbers of its own.
struct MediaPacket {
  std::uint8_t pt = 0;
  std::uint64_t seq = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  platform::MonoTime now{};
  std::span<const std::uint8_t> payload;
  std::optional<PlayoutDelay> playout_delay;  // written on tracks that negotiated the extension
};

// What the browser's reports and feedback said about one sending track.
struct TrackStats {
  std::uint32_t ssrc = 0;
  std::uint64_t packets_sent = 0, octets_sent = 0;  // first transmissions; octets of payload
  std::uint64_t resent = 0, nacked = 0;              // packets resent, sequence numbers asked for
  std::uint64_t plis = 0, firs = 0;
  std::uint64_t reports = 0;                         // report blocks about this track
  double fraction_lost = 0;                          // of the last report, 0 to 1
  std::int32_t cumulative_lost = 0;
  std::uint32_t jitter = 0;                          // in RTP timestamp units
  std::optional<std::chrono::microseconds> rtt;      // from LSR and DLSR of the last report with them
};

// Packets the media writer did not send, by reason, and the RTCP it read.
struct MediaCounters {
  std::uint64_t not_connected = 0;  // before Connected or while Disconnected
  std::uint64_t no_stream = 0;      // no sending track for the mid
  std::uint64_t wrong_pt = 0;
  std::uint64_t dropped_nal = 0;    // empty, or NAL types 0, 25-27, 29-31
  std::uint64_t repeated = 0;       // the source's last sequence number again
  std::uint64_t unsplittable = 0;   // too large and not a NAL unit or FU-A fragment
  std::uint64_t split = 0;          // payloads sent as several FU-A fragments
  std::uint64_t runs = 0;           // numbering runs begun (a track's first packet, then each break)
  std::uint64_t rtcp_packets = 0, rtcp_malformed = 0, rtcp_unprotect_failed = 0;
  std::uint64_t sender_reports = 0;
};
using Output = std::variant<Transmit, Timeout, Event>;

// A parsed offer, kept opaque to the engine's users.
struct Offer;
struct OfferDeleter {
  void operator()(Offer*) const;
};
using OfferPtr = std::unique_ptr<Offer, OfferDeleter>;

enum class DtlsRole { server, client };

class Engine {
 public:
  static Result<std::unique_ptr<Engine>, std::string> create(const Config& config, platform::MonoTime now);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  static Result<OfferPtr, std::string> parse_offer(std::string_view text);
  Result<void, std::string> add_local_candidate(const Candidate& candidate);
  Result<std::string, std::string> accept_offer(const Offer& offer);

  // Whether a datagram is this engine's to handle.
  bool accepts(const Endpoint& source, const Endpoint& destination, std::span<const std::uint8_t> bytes) const;
  Result<void, std::string> handle_input(const Endpoint& source, const Endpoint& destination,
                                         std::span<const std::uint8_t> bytes, platform::MonoTime now);
  Result<void, std::string> handle_timeout(platform::MonoTime now);
  // Transmits and events first, then one Timeout: the instant to call handle_timeout.
  Output poll_output();

  std::vector<PayloadConfig> codecs() const;
  std::optional<std::vector<std::uint8_t>> media(const MediaId& mid) const;
  std::vector<MediaId> mids() const;

  // Our certificate's SHA-256 fingerprint, "AB:CD:...".
  std::string fingerprint() const;
  std::optional<DtlsRole> dtls_role() const;
  IceConnectionState ice_state() const;
  // Media may go out: connected, keys in place, consent fresh.
  bool may_send_media() const;

  // SRTP with the keys of the handshake (the media writer's and RTCP's way in).
  Result<std::vector<std::uint8_t>, std::string> protect_rtp(std::span<const std::uint8_t> packet);
  Result<std::vector<std::uint8_t>, std::string> unprotect_rtcp(std::span<const std::uint8_t> packet);

  // The media writer: one payload for the track of `mid`, split, protected,
  // kept for retransmission and queued as Transmits. Returns the packets queued.
  std::size_t write_media(const MediaId& mid, const MediaPacket& packet);
  std::optional<TrackStats> track_stats(const MediaId& mid) const;
  const MediaCounters& media_counters() const;

  // One message on an open data channel, at most 262,144 bytes.
  Result<void, std::string> send(std::uint16_t id, bool binary, std::span<const std::uint8_t> bytes);
  // What the data channels dropped or refused, by reason.
  struct ChannelCounters {
    std::uint64_t repeated_opens = 0, malformed_opens = 0, refused_opens = 0;
    std::uint64_t oversized = 0, unknown_ppid = 0, no_channel = 0;
  };
  ChannelCounters channel_counters() const;

  // Queues a DTLS close_notify.
  void close();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::rtc
