/*
 * Connects the rtc engine of one browser peer to its socket, the session's inbound queue and the
 * host's encoded media. Engine outputs are polled until a timeout comes: datagrams go out, channel
 * data goes inbound, and connection events pick the tracks and switch the live flag. That flag
 * decides whether forwarders offer media to this peer, and forward_rtp then rewrites their RTP
 * packets for the negotiated tracks. There is no locking around the peer's own fields; drive_peer
 * makes the calls from a single task.
 */
#include "app/host/webrtc/session.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/datagram_batch.hpp"

namespace kestrune::app::host::webrtc {

namespace log = core::log;
namespace qos = core::connection::qos;

namespace {

std::string_view ice_state_name(rtc::IceConnectionState s) {
  switch (s) {
    case rtc::IceConnectionState::New: return "New";
    case rtc::IceConnectionState::Checking: return "Checking";
    case rtc::IceConnectionState::Connected: return "Connected";
    case rtc::IceConnectionState::Completed: return "Completed";
    case rtc::IceConnectionState::Disconnected: return "Disconnected";
  }
  return "New";
}

platform::SocketAddress socket_address_of(const rtc::Endpoint& e) {
  return platform::SocketAddress::v4({static_cast<std::uint8_t>(e.ip >> 24), static_cast<std::uint8_t>(e.ip >> 16),
                                      static_cast<std::uint8_t>(e.ip >> 8), static_cast<std::uint8_t>(e.ip)},
                                     e.port);
}

std::string pt_text(const TrackState& t) { return t.chosen ? std::to_string(t.pt) : std::string("none"); }

}  // namespace

std::uint64_t extend_sequence(std::optional<std::uint64_t> last, std::uint16_t seq) {
  if (!last) return seq;
  // The signed 16-bit distance picks the nearer direction. After 65535, number 2 is +3 and gives
  // 65538; a late 65535 after 65538 is -3 and gives 65535 again.
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last)));
  const std::int64_t sum = static_cast<std::int64_t>(*last) + diff;
  // Below 1 only a restarted encoder's low numbers (or a wrap near the start):
  // read it as the forward wrap, or the track would stick at 0 and every later
  // packet would be taken for a repeat.
  if (sum < 1) return static_cast<std::uint64_t>(sum + 65536);
  return static_cast<std::uint64_t>(sum);
}

WebRtcSession::WebRtcSession(std::unique_ptr<rtc::Engine> engine, boost::asio::ip::udp::socket sock,
                             rtc::Endpoint host, BrowserSender inbound_tx, std::shared_ptr<std::atomic<bool>> live_flag,
                             platform::MonoTime now)
    : host_addr(host),
      next_timeout(now),
      started(now),
      rtc(std::move(engine)),
      inbound(std::move(inbound_tx)),
      live(std::move(live_flag)),
      qos(new qos::QosState(qos::enabled())),
      socket(std::move(sock)) {}

void WebRtcSession::drain_outputs() {
  // To be called after each input to the engine, because outputs wait inside it until polled and
  // next_timeout is refreshed by the last one.
  while (!dead) {
    if (!on_output(rtc->poll_output())) return;
  }
}

bool WebRtcSession::on_output(rtc::Output output) {
  return std::visit(
      overloaded{
          [&](rtc::Transmit& t) {
            send(t);
            return true;
          },
          [&](rtc::Timeout& t) {
            // A timeout means the engine has nothing more to hand out now; drive_peer sleeps until
            // this instant at the latest.
            next_timeout = t.instant;
            return false;
          },
          [&](rtc::Event& e) {
            std::visit(overloaded{[&](rtc::Connected&) {
                                    // Set before choose_tracks, which may turn the path live;
                                    // forward_rtp drops packets until this is true.
                                    connected = true;
                                    choose_tracks();
                                  },
                                  [&](rtc::IceStateChanged& s) {
                                    log::write_outside(log::Level::Info, kLogTarget, kIceStateLog,
                                                       {{"state", ice_state_name(s.state)}});
                                    if (s.state == rtc::IceConnectionState::Connected ||
                                        s.state == rtc::IceConnectionState::Completed) {
                                      // If ICE is up before the engine reports Connected, nothing
                                      // happens here and choose_tracks goes live later. After a
                                      // disconnect, this is what brings the path back.
                                      if (connected && video.chosen) set_live(true);
                                    } else if (s.state == rtc::IceConnectionState::Disconnected) {
                                      // Forwarders then get false from offer_browser_media and the
                                      // media returns to the session, while the peer stays and may
                                      // recover.
                                      set_live(false);
                                    }
                                  },
                                  [&](rtc::ChannelData& d) { (void)inbound.try_send(std::move(d.bytes)); },
                                  [&](rtc::KeyframeRequest&) { queue_keyframe_request(); },
                                  [](auto&) {}},
                       e);
            return true;
          }},
      output);
}

void WebRtcSession::send(const rtc::Transmit& t) {
  const platform::SocketAddress to = socket_address_of(t.destination);
  const platform::qos::Socket s{socket.native_handle(), platform::qos::Family::V4};
  // With a DSCP value for this flow the datagram is sent marked, otherwise plainly. Send errors
  // are dropped either way, like a loss on the network.
  if (const std::optional<std::uint8_t> dscp = qos::tag_flow(*qos, s, to)) {
    (void)platform::qos::send_marked(s, to, t.bytes.data(), t.bytes.size(), *dscp);
    return;
  }
  (void)platform::send_datagram(s.fd, to, t.bytes);
}

void WebRtcSession::choose_tracks() {
  const std::vector<rtc::PayloadConfig> codecs = rtc->codecs();
  for (const MediaLine& line : media_lines) {
    TrackState* track = line.kind == MediaKind::video ? &video : line.kind == MediaKind::audio ? &audio : nullptr;
    // The first usable line of a kind wins; later ones, and lines of other kinds, are passed over.
    if (!track || track->chosen) continue;
    const std::optional<std::vector<std::uint8_t>> pts = rtc->media(line.mid);
    if (!pts) continue;
    const std::string_view codec = line.kind == MediaKind::video ? "H264" : "opus";
    for (const rtc::PayloadConfig& c : codecs) {
      if (c.codec != codec) continue;
      // The payload type must be both a codec of the engine and one negotiated for this very line.
      if (std::find(pts->begin(), pts->end(), c.pt) == pts->end()) continue;
      track->chosen = true;
      track->mid = line.mid;
      track->pt = c.pt;
      break;
    }
  }
  log::write_outside(log::Level::Info, kLogTarget, kMediaLinesLog, {{"video", pt_text(video)}, {"audio", pt_text(audio)}});
  // Video decides: with audio alone the path stays off and media keeps going through the session.
  if (video.chosen) set_live(true);
}

void WebRtcSession::queue_keyframe_request() {
  (void)inbound.try_send(Bytes(kKeyframePayload.begin(), kKeyframePayload.end()));
}

void WebRtcSession::set_live(bool value) {
  // exchange returns the old value, so a repeated call does nothing, and the log line and keyframe
  // request happen once per change. The request is needed because a decoder joining the new path
  // midway can't use frames that build on earlier ones.
  if (live->exchange(value, std::memory_order_acq_rel) == value) return;
  log::write_outside(log::Level::Info, kLogTarget, kPathChangedLog, {{"live", value}});
  queue_keyframe_request();
}

void WebRtcSession::forward_rtp(bool is_video, ByteView p, platform::MonoTime now) {
  if (!connected || p.size() < 12) return;
  // The top two bits are the RTP version; anything but 2 is dropped.
  if ((p[0] >> 6) != 2) return;
  // The low four bits count contributing sources of 4 bytes each: with 2 of them the header is 12
  // + 8 = 20 bytes.
  std::size_t header = 12 + 4 * std::size_t{static_cast<std::uint8_t>(p[0] & 0x0F)};
  if (p[0] & 0x10) {
    if (p.size() < header + 4) return;
    // The extension's length is in 32-bit words and leaves out its own 4-byte head, so one word
    // makes a 20-byte header 28.
    const std::size_t words = (std::size_t{p[header + 2]} << 8) | p[header + 3];
    header += 4 + 4 * words;
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    // The last byte of a padded packet says how many bytes to cut, itself included.
    const std::size_t padding = p.back();
    if (padding > end) return;
    end -= padding;
  }
  // Catches source lists and extensions that claim more than the packet holds, which would make
  // the subtraction for the payload wrap. Equal values pass as an empty payload.
  if (end < header) return;
  const std::uint8_t pt = p[1] & 0x7F;
  TrackState& track = is_video ? video : audio;
  // Checks the encoder's own fixed type; the packet leaves with the type negotiated with the
  // browser.
  if (pt != (is_video ? kVideoPayloadType : kAudioPayloadType) || !track.chosen) return;
  const auto seq16 = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  const std::uint64_t seq = extend_sequence(track.last_seq, seq16);
  // Becomes the reference for the next packet even when this one came late, and is kept apart for
  // audio and video.
  track.last_seq = seq;
  rtc::MediaPacket packet;
  packet.pt = track.pt;
  packet.seq = seq;
  packet.timestamp = (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
  packet.marker = (p[1] & 0x80) != 0;
  packet.now = now;
  // The engine's packet is the one copy of the payload.
  packet.payload = p.subspan(header, end - header);
  // Zero minimum and maximum ask the browser to show video without added buffering; audio carries
  // no such request.
  if (is_video) packet.playout_delay = rtc::PlayoutDelay{0, 0};
  (void)rtc->write_media(track.mid, packet);
}

}  // namespace kestrune::app::host::webrtc
