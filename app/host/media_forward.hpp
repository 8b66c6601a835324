#pragma once
// Media over the session on the host: the two forwarders that carry the
// producer's RTP datagrams from the loopback ports into the sealed session.
// The video forwarder keeps the last 1024 datagrams for retransmission,
// adds parity at the rate the viewer's reports steer and logs its
// throughput; the audio forwarder reads its socket itself and sends.
// Sends are awaited one batch at a time, so a slow session holds the
// forwarder, which holds the intake queue, which holds the intake thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "app/host/media_rtp.hpp"
#include "app/host/media_stats.hpp"
#include "app/host/media_xor_parity.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/connection/payload_pieces.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/media/fec_encoder.hpp"
#include "kestrune-core/service/media/intake.hpp"
#include "kestrune-core/service/media/retransmit.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::connection {
class Session;
}

namespace kestrune::app::host {

inline constexpr std::string_view kParityRatioMessage = "fec parity ratio";
inline constexpr std::uint8_t kVideoPacketKind = 1;
inline constexpr std::uint8_t kAudioPacketKind = 2;
// Room left behind each media packet, so sealing never reallocates it.
inline constexpr std::size_t kMediaPacketSpare = 16;
// Datagrams the video forwarder takes from the intake queue at once; its
// sends of them go to the session together. A retransmission request waits
// at most for one such batch.
inline constexpr std::size_t kForwardBatch = 64;
inline constexpr std::size_t kAudioBufferBytes = 4096;
inline constexpr std::chrono::milliseconds kAudioErrorPause{5};

// `xor` is a reserved word here, so the plain parity carries a longer name.
enum class ParityMode : std::uint8_t { xor_parity, reed_solomon };

// The parity the stream asked for and the rate cell the viewer's reports write.
struct ParityChoice {
  ParityMode mode = ParityMode::xor_parity;
  std::shared_ptr<ParityPermille> permille;
};
// `fec_rs` gives Reed-Solomon, else `fec` the plain XOR, else none.
std::optional<ParityChoice> parity_choice(const core::service::wire::StreamReq& request,
                                          std::shared_ptr<ParityPermille> permille);

// One media packet as its pieces: the kind byte and the datagram behind it,
// or a whole packet as one piece. The session joins them in the datagram it
// seals, so the packet is never assembled on its own.
using MediaPieces = core::connection::PayloadPieces;

// Where the forwarders send their packets: the session's sending handle.
class MediaSink {
 public:
  virtual ~MediaSink() = default;
  // True when the packet went out.
  virtual boost::asio::awaitable<bool> send(Bytes packet) = 0;
  // Several packets in order; answers how many went out before the first
  // that did not (all of them: packets.size()). The pieces are read until
  // it completes. By default each is joined and sent on its own.
  virtual boost::asio::awaitable<std::size_t> send_batch(std::span<const MediaPieces> packets);
};
// Sends through the session (shared with the serve loop, which reads it).
std::shared_ptr<MediaSink> session_media_sink(std::shared_ptr<core::connection::Session> session);

// The recording tap and the browser link, when the session has them. An
// empty `tap_*` records nothing; an empty `offer_*` never takes a packet
// (the session carries it). An offer answers true when it took the packet.
struct MediaTaps {
  // The forwarder's stored datagram, shared rather than copied.
  std::function<void(const std::shared_ptr<const Bytes>&)> tap_video;
  std::function<void(ByteView)> tap_audio;
  std::function<bool(ByteView)> offer_video;
  std::function<bool(ByteView)> offer_audio;
};

namespace media_packets {
// The kind byte, then the datagram; allocated once with room to spare.
Bytes frame(std::uint8_t kind, ByteView datagram);
}  // namespace media_packets

using RetransmitRequest = std::vector<std::uint16_t>;
using DatagramReceiver = core::runtime::Receiver<Bytes>;
using RetransmitReceiver = core::runtime::Receiver<RetransmitRequest>;

// Parity packets owed after one sent datagram. An XOR packet that fails to
// send ends the forwarder; a failed Reed-Solomon packet only drops the rest.
struct ParityPackets {
  std::vector<Bytes> packets;
  bool failure_ends = false;
};

// Everything the video forwarder keeps between packets, apart from its
// sources and its sink, so each step can be driven on its own.
class ForwarderState {
 public:
  ForwarderState(std::optional<ParityChoice> parity, const platform::Clock& clock);

  // A valid video datagram is stored for retransmission, recorded and
  // counted; answers the stored copy (shared, not copied again), or none
  // for a datagram that is not valid RTP.
  std::shared_ptr<const Bytes> take(Bytes datagram, const MediaTaps& taps);
  // The same with the time read once for a whole batch; the buffer of the
  // datagram that left the retransmission store, when free, goes to `spare`.
  std::shared_ptr<const Bytes> take(Bytes datagram, const MediaTaps& taps, platform::MonoTime now, Bytes* spare);

  // The parity owed after the datagram `seq` was sent, at the rate the cell
  // holds now. Logs the rate when it changed since the last packet.
  ParityPackets parity(std::uint16_t seq, ByteView datagram);

  // The retained datagrams asked for, oldest first, at most 1024 distinct numbers.
  std::vector<std::shared_ptr<const Bytes>> requested(const RetransmitRequest& numbers);

  const core::service::media::RetransmitBuffer& retained() const { return retransmit_; }
  const ThroughputWindow& window() const { return window_; }
  // The XOR encoder's group size (0 without XOR parity).
  std::uint8_t xor_group_size_now() const;
  // The Reed-Solomon encoder's ratio (0 without it).
  float rs_ratio() const;

 private:
  core::service::media::RetransmitBuffer retransmit_;
  std::optional<ParityChoice> choice_;
  std::variant<std::monostate, XorParity, std::unique_ptr<core::service::media::FecEncoder>> encoder_;
  std::uint16_t last_permille_ = 0;
  ThroughputWindow window_;
  const platform::Clock& clock_;
};

namespace handlers {

struct VideoForwarder {
  std::optional<ParityChoice> parity;
  DatagramReceiver intake;
  RetransmitReceiver requests;
  std::shared_ptr<MediaSink> sink;
  MediaTaps taps;
  const platform::Clock* clock = nullptr;  // the system clock when none
  // Where the datagrams' buffers go back to the intake; freed when none.
  std::shared_ptr<core::service::media::DatagramPool> pool;
  // Seeds the draw of which source goes first; a random seed when none (a
  // test gives one so that a run repeats).
  std::optional<std::uint32_t> draw_seed;
};
// Runs until either source closes, a media or XOR parity send fails, or the
// task is aborted. Ending drops the intake queue, which ends the intake thread.
boost::asio::awaitable<void> forward_media(VideoForwarder forwarder);

}  // namespace handlers

}  // namespace kestrune::app::host
