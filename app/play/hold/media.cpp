/*
 * Takes media payloads from the host, passes video and audio to local UDP ports, and repairs or
 * re-requests lost video. handle_media feeds each payload into the repair state held by the
 * forwarder; packets rebuilt from parity leave by the same video path as received ones. Between
 * payloads, next_ask gives the time of the next request, ask_due sends what is due, and loss_check
 * also gives packets up. All of them derive their waits from delay_budget and share the missing
 * set, so they must work on the same forwarder.
 */
#include "app/play/hold/media.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/byte_order.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::play::hold {

namespace asio = boost::asio;
namespace wire = core::service::wire;
namespace log = core::log;
using asio::ip::udp;

namespace {

std::string endpoint_text(const udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

// Named locals only: GCC 12 mishandles temporaries inside a co_await.
asio::awaitable<void> send_nack(const MediaEnv& env, const wire::DataMsg& msg) {
  if (!env.link) co_return;
  auto sent = co_await env.link->send_data(msg);
  (void)sent;
}

wire::DataMsg nack_of(std::vector<std::uint16_t> seqs) { return wire::DataMsg{wire::MediaNack{std::move(seqs)}}; }

double ms_since(const MediaEnv& env, MonoTime now) {
  return std::chrono::duration<double, std::milli>(now - env.started).count();
}

}  // namespace

// Port 0 lets the system pick a free loopback port. On failure there is no socket, and the
// forwarder then drops the datagrams while loss tracking goes on.
std::optional<udp::socket> bind_forward_socket(const asio::any_io_executor& ex) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::nullopt;
  return std::optional<udp::socket>(std::move(s));
}

MediaForwarder make_forwarder(std::optional<udp::socket> socket, std::uint16_t video_port, std::uint16_t audio_port) {
  MediaForwarder f;
  f.socket = std::move(socket);
  f.video_dest = udp::endpoint(asio::ip::address_v4::loopback(), video_port);
  f.audio_dest = udp::endpoint(asio::ip::address_v4::loopback(), audio_port);
  return f;
}

asio::awaitable<void> forward_datagram(MediaForwarder& fwd, ByteView bytes, const udp::endpoint& dest) {
  if (!fwd.socket) co_return;
  // The error lands in ec instead of being thrown, so a failed local send loses one datagram and
  // does not end the caller.
  boost::system::error_code ec;
  (void)co_await fwd.socket->async_send_to(asio::buffer(bytes.data(), bytes.size()), dest,
                                           asio::redirect_error(asio::use_awaitable, ec));
}

// The first byte names the kind and the rest is the packet. The payload is only viewed, so its
// bytes must stay valid until the coroutine finishes.
asio::awaitable<void> handle_media(MediaForwarder& fwd, const MediaEnv& env, ByteView payload) {
  if (!is_media(payload)) co_return;
  const auto kind = static_cast<MediaKind>(payload[0]);
  const ByteView body = payload.subspan(1);
  const std::size_t n = body.size();
  auto& r = fwd.repair;
  // Video and parity are counted without the kind byte; audio is left out.
  if (kind != MediaKind::Audio) r.bytes += n;

  if (kind == MediaKind::Video || kind == MediaKind::Audio) {
    const udp::endpoint& dest = kind == MediaKind::Video ? fwd.video_dest : fwd.audio_dest;
    if (!fwd.socket) {
      // One flag serves both log lines, so a forwarder writes either this warning or the
      // first-video line, once.
      if (!fwd.first_logged) {
        log::warn(kTarget, kNoForwardSocket);
        fwd.first_logged = true;
      }
    } else if (kind == MediaKind::Video && !fwd.first_logged) {
      log::info(kTarget, kFirstForwarded, {{"dest", endpoint_text(dest)}});
      fwd.first_logged = true;
    }
    co_await forward_datagram(fwd, body, dest);
    // The RTP sequence number sits in bytes 2 and 3 and the timestamp in bytes 4 to 7. A shorter
    // video packet has been forwarded but cannot be tracked.
    if (kind == MediaKind::Audio || n < 4) co_return;

    const auto seq = load_be<std::uint16_t>(body, 2);
    r.on_video(seq, body);
    const MonoTime now = env.clock->now();
    if (n >= 8) {
      const auto ts = load_be<std::uint32_t>(body, 4);
      // A frame is reported once, when the next one begins, with the arrival
      // of its last packet.
      if (fwd.last_frame && fwd.last_frame->rtp_ts != ts && env.controller)
        env.controller->on_packet(fwd.last_frame->rtp_ts, fwd.last_frame->arrival_ms);
      fwd.last_frame = MediaForwarder::Frame{ts, ms_since(env, now)};
    }
    // Looked up before on_video_seq, which receives the tracker and may change the missing set.
    const bool late = r.missing.contains(seq);
    auto outcome = LossTracker::on_video_seq(r, seq, env.nack, now);
    if (late) {
      // A resent packet can complete a group whose parity has all come: the
      // rest of the group is rebuilt now rather than asked for again.
      for (const auto& p : r.receiver.on_arrival(seq)) {
        const ByteView packet(*p.packet);
        co_await forward_datagram(fwd, packet, fwd.video_dest);
        LossTracker::on_repaired(r, p.seq);
      }
    }
    if (outcome.kind == SeqOutcome::Kind::Ask) {
      // 0 in a NACK list asks the host for a key frame: a lost packet 0 is
      // left to the parity (and, if that fails, to the give-up), never asked for.
      std::erase(outcome.ask, std::uint16_t{0});
      if (!outcome.ask.empty()) {
        const wire::DataMsg msg = nack_of(std::move(outcome.ask));
        co_await send_nack(env, msg);
      }
    } else if (outcome.kind == SeqOutcome::Kind::Reset) {
      // Delay state and the remembered frame are dropped together, so the next packet starts a new
      // frame without reporting one from before the reset.
      if (env.controller) env.controller->reset_delay();
      fwd.last_frame.reset();
    }
    co_return;
  }

  std::vector<core::service::media::RebuiltPacket> rebuilt;
  float ratio = 0;
  if (kind == MediaKind::Xor) {
    if (auto p = xor_repair(r, body)) rebuilt.push_back(std::move(*p));
    // One parity packet for five video packets gives 0.2; a count of zero means no share and must
    // not be divided by.
    ratio = r.xor_count() == 0 ? 0.0f : 1.0f / static_cast<float>(r.xor_count());
  } else {
    rebuilt = r.receiver.on_packet(body);
    ratio = r.receiver.rs_share();
  }
  // Rebuilt packets go to the viewer's video port before the tracker marks them repaired.
  for (const auto& p : rebuilt) {
    const ByteView packet(*p.packet);
    co_await forward_datagram(fwd, packet, fwd.video_dest);
    LossTracker::on_repaired(r, p.seq);
  }
  if (env.controller) env.controller->set_fec_share(ratio);
}

asio::awaitable<void> loss_check(MediaForwarder& fwd, const MediaEnv& env, float srtt_ms,
                                 MonoTime& last_keyframe_request, RendererInput* renderer) {
  auto& r = fwd.repair;
  if (r.missing.empty()) co_return;
  const auto budget = delay_budget(srtt_ms);
  const MonoTime now = env.clock->now();
  // Runs even with NACKs off, since lost packets must still expire and lead to the hold line. With
  // a 40 ms round trip the limits passed are 148 and 68 ms.
  auto scan = LossTracker::scan(r, now, budget.expire_ms, budget.nack_ms, std::max(srtt_ms, 0.0f), env.nack);
  std::erase(scan.ask, std::uint16_t{0});  // as for the first ask above
  if (env.nack && !scan.ask.empty()) {
    const wire::DataMsg msg = nack_of(std::move(scan.ask));
    co_await send_nack(env, msg);
  }
  if (scan.given_up == 0) co_return;
  // Several losses within a second cause one key frame request, while the hold line below is
  // written for each scan that gave something up. The time is set before sending, so a failed
  // request also waits out the second.
  if (env.nack && now - last_keyframe_request >= std::chrono::seconds(1)) {
    last_keyframe_request = now;
    const wire::DataMsg msg = nack_of({0});
    co_await send_nack(env, msg);
  }
  write_lines(renderer, hold_line());
  log::debug(kTarget, kUnrepairedLoss, {{"expired", scan.given_up}});
}

// Sends only the requests that have come due; giving up, key frames and the hold line stay with
// loss_check.
asio::awaitable<void> ask_due(MediaForwarder& fwd, const MediaEnv& env, float srtt_ms) {
  auto& r = fwd.repair;
  if (!env.nack || r.missing.empty()) co_return;
  const auto budget = delay_budget(srtt_ms);
  auto ask = LossTracker::ask_due(r, env.clock->now(), budget.expire_ms, budget.nack_ms, std::max(srtt_ms, 0.0f), true);
  std::erase(ask, std::uint16_t{0});  // as for the first ask above
  if (ask.empty()) co_return;
  const wire::DataMsg msg = nack_of(std::move(ask));
  co_await send_nack(env, msg);
}

// No value means there is nothing to wake up for. The limits are computed as in ask_due, so both
// must be given the same round trip for the time to fit.
std::optional<MonoTime> next_ask(const MediaForwarder& fwd, const MediaEnv& env, float srtt_ms) {
  if (!env.nack || fwd.repair.missing.empty()) return std::nullopt;
  const auto budget = delay_budget(srtt_ms);
  return LossTracker::next_ask(fwd.repair, budget.expire_ms, budget.nack_ms, std::max(srtt_ms, 0.0f));
}

}  // namespace kestrune::app::play::hold
