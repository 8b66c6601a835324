#pragma once
// Media inside the session: each payload unwrapped and forwarded over UDP on
// 127.0.0.1 to the viewer program, video tracked for loss and repaired from
// parity, the one-way delay fed to the rate controller.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>

#include "app/play/hold/lines.hpp"
#include "app/play/hold/link.hpp"
#include "app/play/hold/repair.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/adapt/controller.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::app::play::hold {

inline constexpr std::string_view kNoForwardSocket = "media arrived but fwd_sock is None — nothing forwarded";
inline constexpr std::string_view kFirstForwarded = "first video RTP datagram forwarded to renderer";
inline constexpr std::string_view kUnrepairedLoss = "unrepaired video loss → keyframe request + renderer hold";

enum class MediaKind : std::uint8_t { Video = 1, Audio = 2, Xor = 3, ReedSolomon = 4 };

// Kinds 1 to 4 are media; every other first byte is a control message.
inline bool is_media(ByteView payload) { return !payload.empty() && payload[0] >= 1 && payload[0] <= 4; }

struct MediaForwarder {
  struct Frame {
    std::uint32_t rtp_ts = 0;
    double arrival_ms = 0;
  };

  std::optional<boost::asio::ip::udp::socket> socket;
  boost::asio::ip::udp::endpoint video_dest;
  boost::asio::ip::udp::endpoint audio_dest;
  bool first_logged = false;
  std::optional<Frame> last_frame;
  RepairState repair;
};

// A UDP socket on 127.0.0.1:0, none when it cannot be bound.
std::optional<boost::asio::ip::udp::socket> bind_forward_socket(const boost::asio::any_io_executor& ex);
MediaForwarder make_forwarder(std::optional<boost::asio::ip::udp::socket> socket, std::uint16_t video_port,
                              std::uint16_t audio_port);

// One awaited send of exactly the bytes; nothing without a socket; a failed send is ignored.
boost::asio::awaitable<void> forward_datagram(MediaForwarder& fwd, ByteView bytes,
                                              const boost::asio::ip::udp::endpoint& dest);

// What the media path needs of the hold task.
struct MediaEnv {
  core::runtime::Clock* clock = nullptr;
  MonoTime started{};        // the time base of the delay feed
  bool nack = false;         // the host resends on request
  core::adapt::RateController* controller = nullptr;
  HostLink* link = nullptr;  // MediaNack goes out here; failures are ignored
};

// One media payload, kind byte first.
boost::asio::awaitable<void> handle_media(MediaForwarder& fwd, const MediaEnv& env, ByteView payload);

// The 20 ms loss check: ask again for what waited nack_ms, and once more at
// a later check while an answer could still come in time; give up what
// waited expire_ms, and then ask for a key frame (at most once a second) and
// hold the viewer's picture.
boost::asio::awaitable<void> loss_check(MediaForwarder& fwd, const MediaEnv& env, float srtt_ms,
                                        MonoTime& last_keyframe_request, RendererInput* renderer);

// The asks that fall due between loss checks (LossTracker::ask_due), sent
// as one MediaNack; and when the next falls due (none: nothing waits).
boost::asio::awaitable<void> ask_due(MediaForwarder& fwd, const MediaEnv& env, float srtt_ms);
std::optional<MonoTime> next_ask(const MediaForwarder& fwd, const MediaEnv& env, float srtt_ms);

}  // namespace kestrune::app::play::hold
