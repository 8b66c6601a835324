#pragma once
// One browser peer: the engine, its socket, and the bridge between them and
// the host session. Owned by its drive task; every call runs there.

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/host/serve.hpp"
#include "app/host/webrtc/offer_prep.hpp"
#include "common/bytes.hpp"
#include "kestrune-core/connection/qos.hpp"
#include "kestrune-rtc/engine.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::host::webrtc {

inline constexpr std::string_view kLogTarget = "kestrune_app::host::webrtc";
inline constexpr std::string_view kMediaLinesLog = "webrtc: media lines";
inline constexpr std::string_view kIceStateLog = "webrtc: ICE state";
inline constexpr std::string_view kConnectionFailedLog = "webrtc: the connection failed";
inline constexpr std::string_view kPathChangedLog = "webrtc: the direct path changed";
// A session Message asking the encoder for a key frame.
inline constexpr std::string_view kKeyframePayload = R"({"Data":{"MediaNack":[0]}})";
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;

struct TrackState {
  bool chosen = false;
  std::optional<std::uint64_t> last_seq;  // set once the track has sent
  rtc::MediaId mid{};
  std::uint8_t pt = 0;
};

class WebRtcSession {
 public:
  WebRtcSession(std::unique_ptr<rtc::Engine> rtc, boost::asio::ip::udp::socket socket, rtc::Endpoint host_addr,
                BrowserSender inbound, std::shared_ptr<std::atomic<bool>> live, platform::MonoTime now);

  // Empties the engine's outputs until it asks for a timer or has failed.
  void drain_outputs();
  // One output; false when draining stops.
  bool on_output(rtc::Output output);
  void set_live(bool value);
  void forward_rtp(bool video, ByteView packet, platform::MonoTime now);

  rtc::Endpoint host_addr;
  platform::MonoTime next_timeout;
  platform::MonoTime started;
  std::unique_ptr<rtc::Engine> rtc;
  bool dead = false;
  BrowserSender inbound;
  std::shared_ptr<std::atomic<bool>> live;
  std::unique_ptr<core::connection::qos::QosState> qos;
  std::vector<MediaLine> media_lines;
  TrackState video, audio;
  boost::asio::ip::udp::socket socket;
  bool connected = false;

  // One datagram, without waiting; errors are ignored.
  void send(const rtc::Transmit& t);

 private:
  void choose_tracks();
  void queue_keyframe_request();
};

using RtcPeer = WebRtcSession;

// The extended number of a packet's 16-bit sequence number after `last`.
std::uint64_t extend_sequence(std::optional<std::uint64_t> last, std::uint16_t seq);

}  // namespace kestrune::app::host::webrtc
