#pragma once
// Two real nodes on 127.0.0.1 with a sealed session between them, for the
// file send's tests and its benchmark. The sending side drains the send's
// queue into the session (where it may lose or swap chunks) and hands the
// peer's acknowledgements and resend requests back; the receiving side
// stores into an inbound table, acknowledges, asks again at each FileEnd for
// what is missing, and finishes the file on disk.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "app/file_send/send.hpp"
#include "app/files/finish.hpp"
#include "app/files/inbound_transfers.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/send.hpp"
#include "kestrune-core/service/wire/data_frames.hpp"
#include "kestrune-core/service/wire/message.hpp"

namespace kestrune::app::file_send::two_nodes {

namespace asio = boost::asio;
namespace conn = core::connection;
using Msg = wire::DataMsg;
using core::crypto::Role;

inline constexpr std::uint64_t kSessionId = 0x97F5;
inline constexpr std::size_t kQueueCapacity = 256;

inline core::crypto::SessionCipherRef pair_cipher(Role role) {
  core::crypto::HandshakeHash hash{};
  hash.fill(0x97);
  core::crypto::AeadKey i2r;
  i2r.fill(0x41);
  core::crypto::AeadKey r2i;
  r2i.fill(0x42);
  return core::crypto::SessionCipher::from_v6(hash, i2r, r2i, role);
}

// What the sending side does to the send's messages on their way out.
struct Faults {
  double drop = 0;       // share of first-time chunks lost
  bool reorder = false;  // one chunk in fifty goes out after the next
};

// What the faults did.
struct FaultCounts {
  std::atomic<std::size_t> lost{0};
  std::atomic<std::size_t> swapped{0};
};

// How the receiving side answers.
struct Answers {
  bool acks = true;              // acknowledges begins and chunks
  bool acks_only_probe = false;  // acknowledges the begins only
  bool finish = true;            // finishes the file once it is whole
};

// What the receiving side saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<wire::FileBegin> begins;
  std::vector<std::chrono::steady_clock::time_point> begin_times;
  std::size_t binary_chunks = 0;   // binary frames
  std::size_t message_chunks = 0;  // FileChunk messages
  std::vector<std::uint32_t> chunk_indexes;
  std::size_t ends = 0;
  std::size_t resend_requests = 0;
  std::map<std::uint32_t, std::filesystem::path> finished;
  std::set<std::uint32_t> not_finished;  // whole, but the finish failed
};

inline asio::awaitable<void> send_on(std::shared_ptr<conn::Session> s, Msg m) {
  // GCC 12 mishandles temporaries inside a co_await expression.
  wire::Message out{wire::Message::Data{std::move(m)}};
  auto sent = co_await core::service::send_message(*s, std::move(out));
  (void)sent;
}

// The send's queue into the session, with the faults.
inline asio::awaitable<void> pump(core::runtime::Receiver<Msg> rx, std::shared_ptr<conn::Session> s, Faults faults,
                                  std::shared_ptr<FaultCounts> counts = std::make_shared<FaultCounts>()) {
  std::mt19937 rng(197);
  std::uniform_real_distribution<double> roll(0, 1);
  std::set<std::pair<std::uint32_t, std::uint32_t>> lost_once;
  std::optional<Msg> held;
  for (;;) {
    std::optional<Msg> m = co_await rx.receive();
    if (!m) co_return;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> chunk;
    if (auto* bin = std::get_if<wire::FileBin>(&*m)) chunk.emplace(bin->id, bin->index);
    if (auto* c = std::get_if<wire::FileChunk>(&*m)) chunk.emplace(c->id, c->index);
    if (chunk && faults.drop > 0 && !lost_once.contains(*chunk) && roll(rng) < faults.drop) {
      lost_once.insert(*chunk);
      ++counts->lost;
      continue;
    }
    if (chunk && faults.reorder && !held && chunk->second % 50 == 7) {
      held = std::move(*m);
      ++counts->swapped;
      continue;
    }
    co_await send_on(s, std::move(*m));
    if (held) {
      Msg late = std::move(*held);
      held.reset();
      co_await send_on(s, std::move(late));
    }
  }
}

// What a host's handler makes of the peer's messages, in place of the reader's own.
using PeerData = std::function<void(Msg)>;

// The sending side's reader: acknowledgements and resend requests from the peer.
inline asio::awaitable<void> sender_reader(std::shared_ptr<conn::Session> s, SessionSender back,
                                           asio::strand<core::runtime::Executor> ex, PeerData handler = {}) {
  for (;;) {
    auto payload = co_await s->recv();
    if (!payload) co_return;
    auto decoded = wire::Message::decode(*payload);
    if (!decoded) continue;
    auto* data = std::get_if<wire::Message::Data>(&decoded->value);
    if (!data) continue;
    if (handler) {
      handler(std::move(data->msg));
    } else if (auto* a = std::get_if<wire::FileAck>(&data->msg)) {
      on_ack(back, a->id, a->got, a->high, std::move(a->missing));
    } else if (auto* r = std::get_if<wire::FileResend>(&data->msg)) {
      // Served on a task of its own, as a session's handler does.
      asio::co_spawn(ex, on_resend(std::move(r->missing), back, r->id), asio::detached);
    }
  }
}

struct ReceiverState {
  files::InboundTransfers table;
  std::filesystem::path dest;
  Answers answers;
  std::shared_ptr<Seen> seen;
  std::set<std::uint32_t> unacked;  // transfers with chunks taken since their last ack
  std::atomic<bool> acks{true};     // answers.acks, which a test may change between sends

  bool acking_chunks() const { return acks.load() && !answers.acks_only_probe; }

  // The replies to one payload, worked out without waiting.
  std::vector<Msg> take(const Bytes& payload) {
    std::vector<Msg> replies;
    auto decoded = wire::Message::decode(payload);
    if (!decoded) return replies;
    auto* data = std::get_if<wire::Message::Data>(&decoded->value);
    if (!data) return replies;
    const auto now = table.clock->now();
    if (auto* b = std::get_if<wire::FileBegin>(&data->msg)) {
      {
        std::scoped_lock lock(seen->mu);
        seen->begins.push_back(*b);
        seen->begin_times.push_back(std::chrono::steady_clock::now());
      }
      auto it = table.transfers.find(b->id);
      if (it == table.transfers.end()) it = table.transfers.emplace(b->id, files::InboundTransfer{}).first;
      auto& x = it->second;
      x.begun = true;
      x.total = b->chunks;
      x.name = b->name;
      x.last_activity = now;
      if (acks.load() || answers.acks_only_probe) replies.push_back(files::build_ack(x, b->id, now));
    } else if (auto* c = std::get_if<wire::FileChunk>(&data->msg)) {
      const bool binary = payload[0] == static_cast<std::uint8_t>(wire::FrameTag::FileChunk);
      {
        std::scoped_lock lock(seen->mu);
        ++(binary ? seen->binary_chunks : seen->message_chunks);
        seen->chunk_indexes.push_back(c->index);
      }
      auto out = files::receive_chunk(table, c->id, c->index, files::ChunkBuffer(c->data.begin(), c->data.end()));
      if (auto* a = std::get_if<files::Ack>(&out)) {
        unacked.erase(c->id);
        if (acking_chunks()) replies.push_back(std::move(a->ack));
      } else if (std::holds_alternative<files::NoAck>(out)) {
        unacked.insert(c->id);
      }
    } else if (auto* e = std::get_if<wire::FileEnd>(&data->msg)) {
      {
        std::scoped_lock lock(seen->mu);
        ++seen->ends;
      }
      auto it = table.transfers.find(e->id);
      if (it == table.transfers.end()) return replies;
      auto check = files::missing_for_end(it->second, now);
      if (auto* m = std::get_if<files::EndMissing>(&check)) {
        std::scoped_lock lock(seen->mu);
        ++seen->resend_requests;
        replies.push_back(wire::FileResend{e->id, std::move(m->missing)});
      } else if (std::holds_alternative<files::EndDone>(check) && answers.finish) {
        auto& x = it->second;
        std::optional<std::filesystem::path> path;
        if (x.chunks.size() >= x.total && files::join_writer(x).ok())
          path = files::finish_inbound_file(dest, x.name, files::spool_reader(x));
        {
          std::scoped_lock lock(seen->mu);
          if (path) {
            seen->finished[e->id] = *path;
          } else {
            seen->not_finished.insert(e->id);
          }
        }
        table.transfers.erase(it);
        unacked.erase(e->id);
      }
    }
    return replies;
  }

  // The acknowledgements a real receiver's timer sends by now.
  std::vector<Msg> due_acks() {
    std::vector<Msg> replies;
    const auto now = table.clock->now();
    for (auto it = unacked.begin(); it != unacked.end();) {
      auto x = table.transfers.find(*it);
      if (x == table.transfers.end()) {
        it = unacked.erase(it);
        continue;
      }
      if (x->second.last_ack && now - *x->second.last_ack < files::kAckInterval) {
        ++it;
        continue;
      }
      auto ack = files::build_ack(x->second, *it, now);
      if (acking_chunks()) replies.push_back(std::move(ack));
      it = unacked.erase(it);
    }
    return replies;
  }
};

inline asio::awaitable<void> receiver(std::shared_ptr<conn::Session> s, std::shared_ptr<ReceiverState> state) {
  for (;;) {
    auto payload = co_await s->recv();
    if (!payload) co_return;
    for (auto& reply : state->take(*payload)) co_await send_on(s, std::move(reply));
  }
}

inline asio::awaitable<void> ack_timer(std::shared_ptr<conn::Session> s, std::shared_ptr<ReceiverState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(files::kAckInterval);
    co_await timer.async_wait(asio::use_awaitable);
    for (auto& reply : state->due_acks()) co_await send_on(s, std::move(reply));
  }
}

// The two nodes and their session. The runtime is the caller's; shut it down
// before the pair goes.
class NodePair {
 public:
  // None when a node cannot bind or the session cannot be installed.
  static std::unique_ptr<NodePair> open(core::runtime::Runtime& rt) {
    auto pair = std::unique_ptr<NodePair>(new NodePair(rt));
    conn::NodeIdentity a{};
    a[0] = 0x51;
    conn::NodeIdentity b{};
    b[0] = 0x52;
    const auto relay = conn::SocketAddress::loopback_v4(9);
    auto na = conn::Node::bind("fsend-a", {}, conn::SocketAddress::loopback_v4(0), relay, a, conn::NetworkMode::Auto,
                               {.runtime = &rt});
    auto nb = conn::Node::bind("fsend-b", {}, conn::SocketAddress::loopback_v4(0), relay, b, conn::NetworkMode::Auto,
                               {.runtime = &rt});
    if (!na || !nb) return nullptr;
    pair->node_a_ = na.value();
    pair->node_b_ = nb.value();
    pair->sa_ = pair->install(*pair->node_a_, pair->node_b_->local_addr(), Role::Initiator);
    pair->sb_ = pair->install(*pair->node_b_, pair->node_a_->local_addr(), Role::Responder);
    if (!pair->sa_ || !pair->sb_) return nullptr;
    return pair;
  }

  // The sending side's session and the receiving side's.
  const std::shared_ptr<conn::Session>& sending() const { return sa_; }
  const std::shared_ptr<conn::Session>& receiving() const { return sb_; }

  // Starts both sides; the send's queue end and what the receiving side sees.
  // With `handler`, the sending side's reader hands it every message of the peer.
  std::pair<SessionSender, std::shared_ptr<Seen>> start(Faults faults, Answers answers, files::InboundTransfers table,
                                                        std::filesystem::path dest, PeerData handler = {}) {
    auto seen = std::make_shared<Seen>();
    auto state = std::make_shared<ReceiverState>();
    state->table = std::move(table);
    state->dest = std::move(dest);
    state->answers = answers;
    state->acks = answers.acks;
    state->seen = seen;
    auto [tx, rx] = core::runtime::make_channel<Msg>(kQueueCapacity);
    auto sender_side = asio::make_strand(core::runtime::executor(rt_));
    asio::co_spawn(sender_side, pump(std::move(rx), sa_, faults, faults_), asio::detached);
    asio::co_spawn(sender_side, sender_reader(sa_, tx, sender_side, std::move(handler)), asio::detached);
    // One strand for the table: the reader and the ack timer take turns.
    auto receiver_side = asio::make_strand(core::runtime::executor(rt_));
    asio::co_spawn(receiver_side, receiver(sb_, state), asio::detached);
    asio::co_spawn(receiver_side, ack_timer(sb_, state), asio::detached);
    receiver_ = state;
    return {std::move(tx), std::move(seen)};
  }

  const FaultCounts& fault_counts() const { return *faults_; }

  // Whether the receiving side acknowledges from now on.
  void set_acks(bool on) {
    if (receiver_) receiver_->acks = on;
  }

 private:
  explicit NodePair(core::runtime::Runtime& rt) : rt_(rt) {}

  std::shared_ptr<conn::Session> install(conn::Node& node, const conn::SocketAddress& peer, Role role) {
    auto fut = asio::co_spawn(
        core::runtime::executor(rt_),
        [&]() -> asio::awaitable<std::optional<conn::Session>> {
          auto locked = co_await lock_state(core_of(node));
          co_return install_session(core_of(node), *locked, kSessionId,
                                    conn::NewSession{.peer_addr = peer, .cipher = pair_cipher(role)});
        },
        asio::use_future);
    auto s = fut.get();
    return s ? std::make_shared<conn::Session>(std::move(*s)) : nullptr;
  }

  core::runtime::Runtime& rt_;
  std::shared_ptr<conn::Node> node_a_;
  std::shared_ptr<conn::Node> node_b_;
  std::shared_ptr<conn::Session> sa_;
  std::shared_ptr<conn::Session> sb_;
  std::shared_ptr<ReceiverState> receiver_;
  std::shared_ptr<FaultCounts> faults_ = std::make_shared<FaultCounts>();
};

}  // namespace kestrune::app::file_send::two_nodes
