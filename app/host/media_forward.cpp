#include "app/host/media_forward.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <utility>

#include "app/recording/recorder.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/select.hpp"

// GCC 12 misreads the sized delete of coroutine frames made in lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::app::host {

namespace media = core::service::media;
namespace wire = core::service::wire;

// Stored datagrams a recording may still hold after they left the store:
// its whole queue, and a batch the writer is going through.
constexpr std::size_t kLentDatagrams = recording::kQueueCapacity + kForwardBatch;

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
  boost::asio::awaitable<std::size_t> send_batch(std::span<const MediaPieces> packets) override {
    const core::connection::BatchSent sent = co_await session_->send_messages(packets);
    co_return sent.sent;
  }

 private:
  std::shared_ptr<core::connection::Session> session_;
};

}  // namespace

boost::asio::awaitable<std::size_t> MediaSink::send_batch(std::span<const MediaPieces> packets) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    Bytes packet;
    packet.reserve(packets[i].head.size() + packets[i].body.size() + kMediaPacketSpare);
    packet.insert(packet.end(), packets[i].head.begin(), packets[i].head.end());
    packet.insert(packet.end(), packets[i].body.begin(), packets[i].body.end());
    if (!co_await send(std::move(packet))) co_return i;
  }
  co_return packets.size();
}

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
    : retransmit_(media::kRetransmitLimit, kLentDatagrams), choice_(std::move(parity)), window_(clock.now()), clock_(clock) {
  if (!choice_ || !choice_->permille) {
    choice_.reset();
    return;
  }
  if (choice_->mode == ParityMode::reed_solomon) {
    encoder_ = std::make_unique<media::FecEncoder>(choice_->permille);
  } else {
    encoder_.emplace<XorParity>();
  }
}

std::shared_ptr<const Bytes> ForwarderState::take(Bytes datagram, const MediaTaps& taps) {
  if (!valid_rtp(datagram, kVideoPayloadType)) return nullptr;
  const auto seq = load_be<std::uint16_t>(datagram.data() + 2);
  auto stored = retransmit_.insert(seq, std::move(datagram));
  if (taps.tap_video) taps.tap_video(stored);
  window_.account(seq, stored->size(), clock_.now());
  return stored;
}

std::shared_ptr<const Bytes> ForwarderState::take(Bytes datagram, const MediaTaps& taps, platform::MonoTime now,
                                                  Bytes* spare) {
  if (!valid_rtp(datagram, kVideoPayloadType)) return nullptr;
  const auto seq = load_be<std::uint16_t>(datagram.data() + 2);
  auto stored = retransmit_.insert(seq, std::move(datagram), spare);
  if (taps.tap_video) taps.tap_video(stored);
  window_.account(seq, stored->size(), now);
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
  if (auto packet = x.push(seq, datagram)) out.packets.emplace_back(packet->begin(), packet->end());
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

struct Datagrams {
  std::vector<Bytes> batch;
};
struct Request {
  RetransmitRequest numbers;
};
struct SourceClosed {};
using ForwarderEvent = std::variant<Datagrams, Request, SourceClosed>;

// Packets handed to the session in one call at most; a longer list goes in parts.
constexpr std::size_t kSendChunk = 64;

// The kind byte in front of every video datagram sent.
constexpr std::array<std::uint8_t, 1> kVideoKind{kVideoPacketKind};

// What a failed send of one packet means.
enum class Owed : std::uint8_t { media, xor_parity, rs_parity };

// What one batch of datagrams owes the session, in sending order: each
// datagram with its Reed-Solomon parity behind it, then the XOR parity of the
// groups the batch closed. The stored datagrams and the parity
// packets are held here until the batch is sent; the parity buffers are
// kept for the next batch.
struct Outgoing {
  std::vector<MediaPieces> pieces;
  std::vector<Owed> owed;
  std::vector<std::size_t> after;  // the datagram each packet belongs to
  std::vector<std::shared_ptr<const Bytes>> stored;
  std::vector<Bytes> parity;
  std::size_t parity_used = 0;

  void clear() {
    pieces.clear();
    owed.clear();
    after.clear();
    stored.clear();
    parity_used = 0;
  }
  void add(MediaPieces p, Owed what) {
    pieces.push_back(p);
    owed.push_back(what);
    after.push_back(stored.size());
  }
  void add_media(std::shared_ptr<const Bytes> datagram) {
    stored.push_back(std::move(datagram));
    pieces.push_back(MediaPieces{ByteView(kVideoKind), ByteView(*stored.back())});
    owed.push_back(Owed::media);
    after.push_back(stored.size());
  }
  void add_parity(Bytes packet, Owed what) {
    if (parity_used == parity.size()) parity.emplace_back();
    // The slot's buffer moves with it when the list grows: its bytes stay put.
    Bytes& slot = parity[parity_used++];
    slot = std::move(packet);
    add(MediaPieces{ByteView(), ByteView(slot)}, what);
  }
};

// Sends the list in parts; answers the index of the first packet that
// failed, or the list's size when all went.
boost::asio::awaitable<std::size_t> send_from(MediaSink& sink, const std::vector<MediaPieces>& pieces,
                                              std::size_t from) {
  while (from < pieces.size()) {
    const std::size_t n = std::min(kSendChunk, pieces.size() - from);
    const std::span<const MediaPieces> chunk = std::span(pieces).subspan(from, n);
    const std::size_t sent = co_await sink.send_batch(chunk);
    from += sent;
    if (sent < n) co_return from;
  }
  co_return from;
}

// Sends what a batch owes. A failed datagram or XOR parity packet ends the
// forwarder (false); a failed Reed-Solomon packet drops the rest of its
// datagram's list and the sending goes on with the next datagram.
boost::asio::awaitable<bool> send_owed(MediaSink& sink, const Outgoing& out) {
  std::size_t from = 0;
  for (;;) {
    from = co_await send_from(sink, out.pieces, from);
    if (from >= out.pieces.size()) co_return true;
    if (out.owed[from] != Owed::rs_parity) co_return false;
    const std::size_t datagram = out.after[from];
    while (from < out.pieces.size() && out.owed[from] == Owed::rs_parity && out.after[from] == datagram) ++from;
  }
}

}  // namespace

boost::asio::awaitable<void> forward_media(VideoForwarder f) {
  const platform::Clock& clock = f.clock ? *f.clock : platform::system_clock();
  ForwarderState state(std::move(f.parity), clock);
  DatagramReceiver intake = std::move(f.intake);
  RetransmitReceiver requests = std::move(f.requests);
  const std::shared_ptr<MediaSink> sink = std::move(f.sink);
  const MediaTaps taps = std::move(f.taps);
  const std::shared_ptr<media::DatagramPool> pool = std::move(f.pool);
  // The batch's storage goes back here after each batch, so it is made once.
  std::vector<Bytes> spare;
  spare.reserve(kForwardBatch);
  // Buffers of datagrams gone from the retransmission store, for the intake.
  std::vector<Bytes> freed;
  freed.reserve(kForwardBatch);

  // Which source goes first is drawn anew for every event; an event of the
  // intake is every datagram queued at that moment, up to a batch.
  core::runtime::Select<ForwarderEvent> sources(f.draw_seed ? *f.draw_seed : std::random_device{}());
  sources.add({.poll = [&]() -> std::optional<ForwarderEvent> {
                 std::vector<Bytes> batch = std::move(spare);
                 batch.clear();
                 if (intake.try_receive_many(batch, kForwardBatch) != 0) return ForwarderEvent{Datagrams{std::move(batch)}};
                 spare = std::move(batch);
                 return std::nullopt;
               },
               .wait = [&]() -> boost::asio::awaitable<ForwarderEvent> {
                 auto d = co_await intake.receive();
                 if (!d) co_return ForwarderEvent{SourceClosed{}};
                 std::vector<Bytes> batch = std::move(spare);
                 batch.clear();
                 batch.push_back(std::move(*d));
                 (void)intake.try_receive_many(batch, kForwardBatch - 1);
                 co_return ForwarderEvent{Datagrams{std::move(batch)}};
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

  Outgoing out;
  std::vector<Bytes> xor_tail;
  std::vector<MediaPieces> again;
  for (;;) {
    auto [source, event] = co_await sources.next();
    (void)source;
    if (std::holds_alternative<SourceClosed>(event)) co_return;

    if (auto* request = std::get_if<Request>(&event)) {
      // Oldest first; a failed resend is skipped and the walk goes on.
      const auto found = state.requested(request->numbers);
      again.clear();
      for (const auto& packet : found) again.push_back(MediaPieces{ByteView(kVideoKind), ByteView(*packet)});
      for (std::size_t from = 0; from < again.size();) {
        from = co_await send_from(*sink, again, from);
        if (from < again.size()) ++from;
      }
      continue;
    }

    std::vector<Bytes>& batch = std::get<Datagrams>(event).batch;
    out.clear();
    // Queued together: one time for the batch.
    const platform::MonoTime now = clock.now();
    for (Bytes& datagram : batch) {
      Bytes old;
      auto stored = state.take(std::move(datagram), taps, now, pool ? &old : nullptr);
      if (old.capacity() != 0) freed.push_back(std::move(old));
      if (!stored) continue;
      if (taps.offer_video && taps.offer_video(*stored)) continue;
      const ByteView view(*stored);
      out.add_media(std::move(stored));
      ParityPackets owed = state.parity(load_be<std::uint16_t>(view.data() + 2), view);
      if (owed.failure_ends) {
        // XOR parity goes behind the batch's datagrams: the batch stays in
        // runs of one size, which the socket takes whole.
        for (auto& p : owed.packets) xor_tail.push_back(std::move(p));
      } else {
        for (auto& p : owed.packets) out.add_parity(std::move(p), Owed::rs_parity);
      }
    }
    for (auto& p : xor_tail) out.add_parity(std::move(p), Owed::xor_parity);
    xor_tail.clear();
    batch.clear();
    spare = std::move(batch);
    if (pool && !freed.empty()) pool->give_back(freed);
    if (!co_await send_owed(*sink, out)) co_return;
  }
}

}  // namespace handlers

}  // namespace kestrune::app::host
