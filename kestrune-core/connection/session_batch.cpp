// A session's batch send: payloads framed and sealed one after another as
// send_message frames and seals them, then handed to the socket several per
// system call. The busy sender (the host's video forwarder) pays the
// socket's call once per batch instead of once per payload.

#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/prefetch.hpp"
#include "kestrune-core/connection/send_queue.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/connection/qos.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-proto/encode.hpp"
#include "platform/datagram_batch.hpp"

namespace kestrune::core::connection {

namespace {

// The largest sealed payload a datagram can carry.
constexpr std::size_t kBatchSealRoom = 65536;

// Where this thread frames the datagrams of a batch; the buffers keep their
// room from one batch to the next.
struct BatchArea {
  std::vector<Bytes> frames;
  std::vector<ByteView> views;
};
BatchArea& batch_area() {
  thread_local BatchArea area;
  return area;
}

// The datagram of one payload under `seq`, framed with room for the sealed
// payload left unwritten; the pieces are sealed from where they are into it.
void frame_sealed(const proto::SessionRoute& route, std::uint64_t seq, const crypto::SessionCipher& cipher,
                  const PayloadPieces& payload, Bytes& frame) {
  const std::size_t plain = payload.head.size() + payload.body.size();
  const std::size_t sealed_size = plain + crypto::kAeadTagLen;
  if (sealed_size > kBatchSealRoom) {
    // Too long for any datagram; framed as send_message frames it, for the socket to refuse.
    Bytes sealed;
    sealed.reserve(sealed_size);
    sealed.insert(sealed.end(), payload.head.begin(), payload.head.end());
    sealed.insert(sealed.end(), payload.body.begin(), payload.body.end());
    crypto::seal_in_place(cipher, seq, sealed);
    frame = std::move(proto::encode_session_datagram(route, seq, sealed).bytes);
    return;
  }
  (void)proto::encode_session_datagram_room(route, seq, sealed_size, frame);
  crypto::seal_pieces_into(cipher, seq, payload.head, payload.body, std::span(frame).last(sealed_size));
}

}  // namespace

BatchNow send_batch_now(SocketSet& sockets, qos::QosState& qos, const SocketAddress& to,
                        std::span<const ByteView> datagrams) {
  BatchNow out;
  const bool v6 = to.is_v6() && !to.is_v4_mapped() && sockets.v6;
  if (!v6 && qos.enabled && qos::is_lan_destination(to)) {
    // A marked flow marks datagram by datagram: sent one at a time.
    for (; out.sent < datagrams.size(); ++out.sent) {
      auto done = send_now(sockets, qos, to, datagrams[out.sent]);
      if (!done) {
        out.full = true;
        return out;
      }
      if (!*done) {
        out.error = done->error();
        return out;
      }
    }
    return out;
  }
  std::unique_lock<std::mutex> hop_limit_lock;
  if (v6) hop_limit_lock = std::unique_lock(sockets.send6_mu);
  const int fd = v6 ? sockets.v6->native_handle() : sockets.primary_qos.fd;
  while (out.sent < datagrams.size()) {
    auto n = platform::send_batch(fd, to, datagrams.subspan(out.sent));
    if (n) {
      out.sent += n.value();
      continue;
    }
    if (platform::would_block(n.error())) {
      out.full = true;
    } else {
      out.error = n.error();
    }
    return out;
  }
  return out;
}

asio::awaitable<BatchSent> Session::send_messages(std::span<const PayloadPieces> payloads) {
  BatchSent out;
  const std::size_t count = payloads.size();
  if (count == 0) co_return out;
  crypto::SessionCipherRef cipher;
  std::uint64_t first_seq = 0;
  SocketAddress dest;
  bool relayed = false;
  NodeCore& node = core_of(*node_);
  {
    SessionTable& table = node.state.sessions;
    auto routes = table.lock_routes();
    SessionEntry* entry = table.get(*this);
    if (!entry) {
      out.error = ConnectError{connect_error::DirectFailed{}};
      co_return out;
    }
    // One run of sequence numbers for the batch, in its order.
    first_seq = entry->send_seq;
    entry->send_seq += count;
    cipher = entry->cipher;
    relayed = entry->relayed;
    dest = entry->peer_addr;
  }
  auto sending = session_send_route(node, id_, dest, relayed);
  if (!sending) {
    out.error = ConnectError{connect_error::NotRegistered{}};
    co_return out;
  }
  dest = sending->dest;
  const proto::SessionRoute& route = sending->route;

  // The area is used only until the first wait; what must wait for room is copied.
  BatchArea& area = batch_area();
  if (area.frames.size() < count) area.frames.resize(count);
  area.views.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A batch's payloads were often written just now on another thread (the
    // host's video intake): the next one's lines come over while this one is sealed.
    if (i + 1 < count) prefetch_bytes(payloads[i + 1].body);
    frame_sealed(route, first_seq + i, *cipher, payloads[i], area.frames[i]);
    area.views[i] = area.frames[i];
  }
  // A single send to the peer queued before this batch (it leaves once its
  // task yields) goes first: the batch joins the queue behind it.
  if (node.send_queue->holds_for(dest)) {
    for (std::size_t i = 0; i < count; ++i) {
      std::error_code refusal;
      switch (node.send_queue->try_push(dest, area.views[i], &refusal)) {
        case SendQueue::Push::queued:
          ++out.sent;
          continue;
        case SendQueue::Push::refused:
          out.error = ConnectError{connect_error::Io{refusal}};
          co_return out;
        case SendQueue::Push::closed:
          out.error = ConnectError{connect_error::DirectFailed{}};
          co_return out;
        case SendQueue::Push::full:
          break;
      }
      // The rest waits for room, as copies: the area is this thread's only until the first wait.
      std::vector<Bytes> rest(area.frames.begin() + static_cast<std::ptrdiff_t>(i),
                              area.frames.begin() + static_cast<std::ptrdiff_t>(count));
      for (const Bytes& frame : rest) {
        const std::error_code ec = co_await node.send_queue->push(dest, frame);
        if (ec == std::errc::operation_canceled) {
          out.error = ConnectError{connect_error::DirectFailed{}};
          co_return out;
        }
        if (ec) {
          out.error = ConnectError{connect_error::Io{ec}};
          co_return out;
        }
        ++out.sent;
      }
      co_return out;
    }
    co_return out;
  }
  const BatchNow now = send_batch_now(*node.sockets, *node.qos, dest, std::span(area.views.data(), count));
  out.sent = now.sent;
  if (out.sent == count) co_return out;
  if (!now.full) {
    out.error = ConnectError{connect_error::Io{now.error}};
    co_return out;
  }
  std::vector<Bytes> rest(area.frames.begin() + static_cast<std::ptrdiff_t>(out.sent),
                          area.frames.begin() + static_cast<std::ptrdiff_t>(count));
  for (const Bytes& frame : rest) {
    Node::SendResult sent = co_await node.send_to(dest, frame);
    if (!sent) {
      out.error = ConnectError{connect_error::Io{sent.error()}};
      co_return out;
    }
    ++out.sent;
  }
  co_return out;
}

}  // namespace kestrune::core::connection
