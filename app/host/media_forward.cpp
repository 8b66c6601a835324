#include "app/host/media_forward.hpp"

#include <cstring>
#include <random>
#include <utility>

#include "common/byte_order.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/select.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host {

namespace media = core::service::media;
namespace wire = core::service::wire;

std::optional<ParityChoice> parity_choice(const wire::StreamReq& request, std::shared_ptr<ParityPermille> permille) {
  if (request.fec_rs) return ParityChoice{ParityMode::reed_solomon, std::move(permille)};
  if (request.fec) return ParityChoice{ParityMode::xor_parity, std::move(permille)};
  return std::nullopt;
}

namespace {

class SessionSink final : public MediaSink {
 public:
  explicit SessionSink(std::shared_ptr<core::connection::Session> session) : session_(std::move(session)) {}
  boost::asio::awaitable<bool> send(Bytes packet) override {
    auto sent = co_await session_->send_message(std::move(packet));
    co_return static_cast<bool>(sent);
  }

 private:
  std::shared_ptr<core::connection::Session> session_;
};

}  // namespace

std::shared_ptr<MediaSink> session_media_sink(std::shared_ptr<core::connection::Session> session) {
  return std::make_shared<SessionSink>(std::move(session));
}

namespace media_packets {

Bytes frame(std::uint8_t kind, ByteView datagram) {
  Bytes packet;
  packet.reserve(1 + datagram.size() + kMediaPacketSpare);
  packet.push_back(kind);
  packet.insert(packet.end(), datagram.begin(), datagram.end());
  return packet;
}

}  // namespace media_packets

ForwarderState::ForwarderState(std::optional<ParityChoice> parity, const platform::Clock& clock)
    : retransmit_(media::kRetransmitLimit), choice_(std::move(parity)), window_(clock.now()), clock_(clock) {
  if (!choice_ || !choice_->permille) {
    choice_.reset();
    return;
  }
  if (choice_->mode == ParityMode::reed_solomon) {
    encoder_ = std::make_unique<media::FecEncoder>(choice_->permille);
  } else {
    encoder_ = XorParity{};
  }
}

std::shared_ptr<const Bytes> ForwarderState::take(Bytes datagram, const MediaTaps& taps) {
  if (!valid_rtp(datagram, kVideoPayloadType)) return nullptr;
  const auto seq = load_be<std::uint16_t>(datagram.data() + 2);
  auto stored = retransmit_.insert(seq, std::move(datagram));
  if (taps.tap_video) taps.tap_video(*stored);
  window_.account(seq, stored->size(), clock_.now());
  return stored;
}

ParityPackets ForwarderState::parity(std::uint16_t seq, ByteView datagram) {
  ParityPackets out;
  if (!choice_) return out;
  const std::uint16_t p = choice_->permille->load(std::memory_order_relaxed);
  const bool rs = choice_->mode == ParityMode::reed_solomon;
  if (p != last_permille_) {
    last_permille_ = p;
    core::log::info(kMediaHandlersTarget, kParityRatioMessage,
                    {{"pct", static_cast<double>(static_cast<float>(p) / 10.0f)}, {"rs", rs}});
  }
  if (rs) {
    // The encoder follows the same cell and takes a change beyond 0.0001.
    out.packets = std::get<std::unique_ptr<media::FecEncoder>>(encoder_)->push(seq, datagram);
    return out;
  }
  auto& x = std::get<XorParity>(encoder_);
  const std::uint8_t g = xor_group_size(p);
  if (g != x.group_size()) x.set_group_size(g);
  if (auto packet = x.push(seq, datagram)) out.packets.push_back(std::move(*packet));
  out.failure_ends = true;
  return out;
}

std::vector<std::shared_ptr<const Bytes>> ForwarderState::requested(const RetransmitRequest& numbers) {
  return retransmit_.lookup(numbers);
}

std::uint8_t ForwarderState::xor_group_size_now() const {
  if (const auto* x = std::get_if<XorParity>(&encoder_)) return x->group_size();
  return 0;
}

float ForwarderState::rs_ratio() const {
  if (const auto* e = std::get_if<std::unique_ptr<media::FecEncoder>>(&encoder_)) return (*e)->ratio();
  return 0.0f;
}

namespace handlers {

namespace {

struct Datagram {
  Bytes bytes;
};
struct Request {
  RetransmitRequest numbers;
};
struct SourceClosed {};
using ForwarderEvent = std::variant<Datagram, Request, SourceClosed>;

}  // namespace

boost::asio::awaitable<void> forward_media(VideoForwarder f) {
  const platform::Clock& clock = f.clock ? *f.clock : platform::system_clock();
  ForwarderState state(std::move(f.parity), clock);
  DatagramReceiver intake = std::move(f.intake);
  RetransmitReceiver requests = std::move(f.requests);
  const std::shared_ptr<MediaSink> sink = std::move(f.sink);
  const MediaTaps taps = std::move(f.taps);

  // Which source goes first is drawn anew for every event.
  core::runtime::Select<ForwarderEvent> sources(std::random_device{}());
  sources.add({.poll = [&]() -> std::optional<ForwarderEvent> {
                 if (auto d = intake.try_receive()) return ForwarderEvent{Datagram{std::move(*d)}};
                 return std::nullopt;
               },
               .wait = [&]() -> boost::asio::awaitable<ForwarderEvent> {
                 auto d = co_await intake.receive();
                 if (!d) co_return ForwarderEvent{SourceClosed{}};
                 co_return ForwarderEvent{Datagram{std::move(*d)}};
               }});
  sources.add({.poll = [&]() -> std::optional<ForwarderEvent> {
                 if (auto r = requests.try_receive()) return ForwarderEvent{Request{std::move(*r)}};
                 return std::nullopt;
               },
               .wait = [&]() -> boost::asio::awaitable<ForwarderEvent> {
                 auto r = co_await requests.receive();
                 if (!r) co_return ForwarderEvent{SourceClosed{}};
                 co_return ForwarderEvent{Request{std::move(*r)}};
               }});

  for (;;) {
    auto [source, event] = co_await sources.next();
    (void)source;
    if (std::holds_alternative<SourceClosed>(event)) co_return;

    if (auto* request = std::get_if<Request>(&event)) {
      for (const auto& packet : state.requested(request->numbers)) {
        Bytes again = media_packets::frame(kVideoPacketKind, *packet);
        (void)co_await sink->send(std::move(again));
      }
      continue;
    }

    auto stored = state.take(std::move(std::get<Datagram>(event).bytes), taps);
    if (!stored) continue;
    if (taps.offer_video && taps.offer_video(*stored)) continue;
    Bytes packet = media_packets::frame(kVideoPacketKind, *stored);
    if (!co_await sink->send(std::move(packet))) co_return;

    const auto seq = load_be<std::uint16_t>(stored->data() + 2);
    ParityPackets owed = state.parity(seq, *stored);
    for (auto& p : owed.packets) {
      if (co_await sink->send(std::move(p))) continue;
      if (owed.failure_ends) co_return;
      break;
    }
  }
}

}  // namespace handlers

}  // namespace kestrune::app::host
