// Sessions: the table, the handle's sends and reads, the guard that removes
// a dropped handle's entry, the incoming queue, and the making of a session.

#include "kestrune-core/connection/session.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <span>

#include "kestrune-core/connection/incoming_queue.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/node_sockets.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/connection/qos.hpp"
#include "kestrune-core/connection/send_queue.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

namespace {

std::atomic<std::uint64_t> g_next_queue_id{1};

// The largest sealed payload framed in the per-thread area; a bigger one
// gets a buffer of its own.
constexpr std::size_t kSendAreaSealBytes = 65536;

// Where this thread frames the datagram of a session send.
Bytes& send_area() {
  thread_local Bytes area;
  return area;
}

// A flow marked datagram by datagram (an IPv4 LAN peer with marking on) is
// sent straight, as the batch sends send it.
bool marked_flow(NodeCore& node, const SocketAddress& to) {
  const bool v6 = to.is_v6() && !to.is_v4_mapped() && node.sockets->v6;
  return !v6 && node.qos->enabled && qos::is_lan_destination(to);
}

asio::awaitable<void> remove_entry(std::weak_ptr<Node> weak, std::uint64_t id, std::uint64_t queue_id) {
  auto node = weak.lock();
  if (!node) co_return;
  auto state = co_await lock_state(core_of(*node));
  state->sessions.remove(id, queue_id);
}

}  // namespace

// ---- table ---------------------------------------------------------------------------

SessionTable::SessionTable() : entries_(0, ids::random_keyed_hash()) {}

std::optional<SessionTable::Route> SessionTable::route(std::uint64_t id) const {
  std::scoped_lock lock(routes_mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Route r{.cipher = it->second.cipher, .queue = nullptr};
  if (it->second.inbound) r.queue = it->second.inbound->tx;
  return r;
}

SessionEntry* SessionTable::find(std::uint64_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

SessionEntry* SessionTable::get(const Session& session) {
  if (!session.queue_id()) return nullptr;
  SessionEntry* entry = find(session.id());
  if (!entry || !entry->inbound || entry->inbound->queue_id != *session.queue_id()) return nullptr;
  return entry;
}

namespace {

// A leaving entry: its handles see it gone. Destroyed by the caller after
// the route lock is released (its queue's end may wake a reader).
std::optional<SessionEntry> retire(SessionEntry&& entry) {
  if (entry.link) entry.link->live.store(false, std::memory_order_release);
  return std::optional<SessionEntry>(std::move(entry));
}

}  // namespace

SessionEntry& SessionTable::insert(std::uint64_t id, SessionEntry entry) {
  std::optional<SessionEntry> former;
  std::scoped_lock lock(routes_mu_);
  auto [it, fresh] = entries_.try_emplace(id);
  if (!fresh) former = retire(std::move(it->second));
  it->second = std::move(entry);
  // `former` goes after the lock: declared before it.
  return it->second;
}

bool SessionTable::remove(std::uint64_t id, std::uint64_t queue_id) {
  std::optional<SessionEntry> former;
  std::scoped_lock lock(routes_mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.inbound || it->second.inbound->queue_id != queue_id) return false;
  former = retire(std::move(it->second));
  entries_.erase(it);
  return true;
}

bool SessionTable::erase(std::uint64_t id) {
  std::optional<SessionEntry> former;
  std::scoped_lock lock(routes_mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  former = retire(std::move(it->second));
  entries_.erase(it);
  return true;
}

std::optional<proto::PublicKey> SessionTable::peer_key(const Session& session) {
  if (SessionEntry* entry = get(session)) return entry->peer_key;
  return std::nullopt;
}

// ---- guard ---------------------------------------------------------------------------

SessionGuard::SessionGuard(std::weak_ptr<Node> node, std::uint64_t id, std::optional<std::uint64_t> queue_id)
    : node_(std::move(node)), id_(id), queue_id_(queue_id), armed_(true) {}

SessionGuard::SessionGuard(SessionGuard&& other) noexcept
    : node_(std::move(other.node_)), id_(other.id_), queue_id_(other.queue_id_), armed_(other.armed_) {
  other.armed_ = false;
}

SessionGuard& SessionGuard::operator=(SessionGuard&& other) noexcept {
  if (this != &other) {
    fire();
    node_ = std::move(other.node_);
    id_ = other.id_;
    queue_id_ = other.queue_id_;
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

void SessionGuard::fire() {
  if (!armed_) return;
  armed_ = false;
  if (!queue_id_) return;
  auto node = node_.lock();
  // A runtime going down drops its tasks; the entry goes with the node.
  if (!node || node->runtime().stopping()) return;
  runtime::spawn(runtime::executor(node->runtime()), remove_entry(node_, id_, *queue_id_), "session removal");
}

// ---- handle --------------------------------------------------------------------------

Session::Session(std::shared_ptr<Node> node, std::uint64_t id, std::optional<std::uint64_t> queue_id,
                 InboxReader rx, SessionGuard guard, std::shared_ptr<SessionLink> link)
    : node_(std::move(node)),
      id_(id),
      queue_id_(queue_id),
      rx_(std::move(rx)),
      link_(std::move(link)),
      guard_(std::move(guard)) {}

asio::awaitable<Result<void, ConnectError>> Session::send_message(Bytes payload) {
  // The payload lives in this frame until the send is done.
  const ByteView view(payload);
  co_return co_await send(view, nullptr);
}

asio::awaitable<Result<void, ConnectError>> Session::send_message(ByteView payload) {
  return send(payload, nullptr);
}

asio::awaitable<Result<void, ConnectError>> Session::send_and_rekey(Bytes payload, Bytes extra) {
  const ByteView view(payload);
  auto result = co_await send(view, &extra);
  crypto::wipe(extra);
  co_return result;
}

asio::awaitable<Result<void, ConnectError>> Session::send(ByteView payload, const Bytes* rekey_extra) {
  crypto::SessionCipherRef cipher;
  std::uint64_t seq = 0;
  SocketAddress dest;
  bool relayed = false;
  NodeCore& node = core_of(*node_);
  {
    SessionTable& table = node.state.sessions;
    auto routes = table.lock_routes();
    SessionEntry* entry = table.get(*this);
    if (!entry) co_return err(ConnectError{connect_error::DirectFailed{}});
    seq = entry->send_seq++;
    cipher = entry->cipher;
    if (rekey_extra) {
      if (auto next = crypto::rekey(*cipher, *rekey_extra)) {
        entry->cipher = std::move(*next);
        link_->rekeyed.store(true, std::memory_order_release);
      }
    }
    relayed = entry->relayed;
    dest = entry->peer_addr;
  }
  auto sending = session_send_route(node, id_, dest, relayed);
  if (!sending) co_return err(ConnectError{connect_error::NotRegistered{}});
  dest = sending->dest;
  const proto::SessionRoute& route = sending->route;
  const std::size_t sealed_size = payload.size() + crypto::kAeadTagLen;
  std::optional<Node::SendResult> sent;
  Bytes owned;  // the datagram, when it must outlive a wait
  if (sealed_size <= kSendAreaSealBytes) {
    // Framed in this thread's send area with room for the sealed payload
    // (it ends the datagram), then the payload is copied in and sealed
    // there: no allocation, one copy of the payload. The area is used only
    // until the first wait; a send that must wait for room takes a copy.
    Bytes& frame = send_area();
    (void)proto::encode_session_datagram_room(route, seq, sealed_size, frame);
    const auto sealed = std::span(frame).last(sealed_size);
    if (!payload.empty()) std::memcpy(sealed.data(), payload.data(), payload.size());
    crypto::seal_into(*cipher, seq, sealed);
    if (!marked_flow(node, dest)) {
      // Queued for the node's drain, which sends a task's run of payloads in
      // one call once the task yields; a full queue waits with a copy.
      std::error_code refusal;
      switch (node.send_queue->try_push(dest, frame, &refusal)) {
        case SendQueue::Push::queued:
          co_return Result<void, ConnectError>{};
        case SendQueue::Push::refused:
          co_return err(ConnectError{connect_error::Io{refusal}});
        case SendQueue::Push::closed:
          co_return err(ConnectError{connect_error::DirectFailed{}});
        case SendQueue::Push::full:
          break;
      }
      owned = frame;
      const std::error_code ec = co_await node.send_queue->push(dest, owned);
      if (ec == std::errc::operation_canceled) co_return err(ConnectError{connect_error::DirectFailed{}});
      if (ec) co_return err(ConnectError{connect_error::Io{ec}});
      co_return Result<void, ConnectError>{};
    }
    sent = send_now(*node.sockets, *node.qos, dest, frame);
    if (!sent) owned = frame;
  } else {
    Bytes sealed(payload.begin(), payload.end());
    crypto::seal_in_place(*cipher, seq, sealed);
    owned = std::move(proto::encode_session_datagram(route, seq, sealed).bytes);
    sent = send_now(*node.sockets, *node.qos, dest, owned);
  }
  // Sent from here unless the socket's buffer is full: no extra await.
  if (!sent) {
    Node::SendResult later = co_await node.send_to(dest, owned);
    sent.emplace(std::move(later));
  }
  if (!*sent) co_return err(ConnectError{connect_error::Io{sent->error()}});
  co_return Result<void, ConnectError>{};
}

asio::awaitable<void> Session::rekey(Bytes extra) {
  {
    SessionTable& table = core_of(*node_).state.sessions;
    auto routes = table.lock_routes();
    if (SessionEntry* entry = table.get(*this)) {
      if (auto next = crypto::rekey(*entry->cipher, extra)) {
        entry->cipher = std::move(*next);
        link_->rekeyed.store(true, std::memory_order_release);
      }
    }
  }
  crypto::wipe(extra);
  co_return;
}

std::optional<SessionPath> Session::path() const {
  SessionTable& table = core_of(*node_).state.sessions;
  auto routes = table.lock_routes();
  const SessionEntry* entry = table.get(*this);
  if (!entry) return std::nullopt;
  return SessionPath{.peer_addr = entry->peer_addr, .relayed = entry->relayed};
}

asio::awaitable<std::optional<Bytes>> Session::recv() { return rx_.pop(); }

std::optional<Bytes> Session::try_recv() { return rx_.try_pop(); }

asio::awaitable<std::uint8_t> Session::version() {
  co_return link_->live.load(std::memory_order_acquire) ? link_->facts->version : std::uint8_t{0};
}

asio::awaitable<std::optional<crypto::HandshakeHash>> Session::channel_binding() {
  if (!link_->live.load(std::memory_order_acquire) || link_->rekeyed.load(std::memory_order_acquire))
    co_return std::nullopt;
  co_return link_->facts->handshake_hash;
}

asio::awaitable<std::optional<SocketAddress>> Session::peer_addr() {
  if (!link_->live.load(std::memory_order_acquire)) co_return std::nullopt;
  co_return link_->facts->peer_addr;
}

asio::awaitable<std::optional<proto::PublicKey>> Session::peer_key() {
  if (!link_->live.load(std::memory_order_acquire)) co_return std::nullopt;
  co_return link_->facts->peer_key;
}

asio::awaitable<void> Session::release() {
  if (!node_ || !queue_id_) co_return;
  {
    auto state = co_await lock_state(core_of(*node_));
    state->sessions.remove(id_, *queue_id_);
  }
  guard_.disarm();  // nothing left to remove
}

void Session::release_admission() {
  link_->released.store(true, std::memory_order_release);
  rx_.leave_budget();
}

// ---- incoming queue ------------------------------------------------------------------

QueuedSession::QueuedSession(Session session, platform::MonoTime queued_at)
    : session_(std::move(session)), queued_at_(queued_at) {
  session_.node_.reset();
}

bool QueuedSession::gone() const { return !session_.link_->live.load(std::memory_order_acquire); }

Session QueuedSession::attach(std::shared_ptr<Node> node) && {
  session_.node_ = std::move(node);
  return std::move(session_);
}

IncomingQueue::IncomingQueue(const platform::Clock& clock) : clock_(clock) {
  auto [tx, rx] = runtime::make_channel<QueuedSession>(kIncomingCapacity);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

std::vector<Session> IncomingQueue::take_unclaimed() {
  const platform::MonoTime now = clock_.now();
  auto stale = rx_.take_front_while(
      [&](const QueuedSession& q) { return now - q.queued_at() >= kUnclaimedSessionLimit; });
  std::vector<Session> out;
  out.reserve(stale.size());
  for (auto& q : stale) out.push_back(std::move(q).release());
  return out;
}

runtime::TrySend IncomingQueue::offer(Session session) {
  // Sessions nobody took make room first; their guards free their entries.
  (void)take_unclaimed();
  QueuedSession queued(std::move(session), clock_.now());
  if (rx_.size() >= kIncomingCapacity) (void)rx_.take_if([](const QueuedSession& q) { return q.gone(); });
  return tx_.try_send(std::move(queued));
}

asio::awaitable<std::optional<Session>> IncomingQueue::next(std::shared_ptr<Node> node) {
  auto guard = co_await reader_async_lock_.acquire();
  (void)take_unclaimed();
  for (;;) {
    auto queued = co_await rx_.receive();
    if (!queued) co_return std::nullopt;
    // Room was made for a newcomer while it waited: nothing left to hand out.
    if (queued->gone()) continue;
    co_return std::move(*queued).attach(std::move(node));
  }
}

void IncomingQueue::close() {
  tx_.close();
  // Each dropped session's guard removes its entry.
  while (rx_.try_receive()) {
  }
}

// ---- creation ------------------------------------------------------------------------

Session install_session(NodeCore& node, NodeState& locked, std::uint64_t id, NewSession fresh) {
  auto inbox = fresh.awaits_host ? Inbox::make(kUnacceptedInboxBound, node.unaccepted) : Inbox::make();
  const std::uint64_t queue_id = g_next_queue_id.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const SessionFacts> facts = fresh.facts;
  if (!facts) {
    facts = std::make_shared<const SessionFacts>(SessionFacts{.peer_key = fresh.peer_key,
                                                              .version = fresh.cipher->version(),
                                                              .handshake_hash = fresh.handshake_hash,
                                                              .peer_addr = fresh.peer_addr,
                                                              .relayed = fresh.relayed,
                                                              .caller_relay_id = fresh.caller_relay_id});
  }
  auto link = std::make_shared<SessionLink>(std::move(facts));
  if (!fresh.cipher->rekeyable()) link->rekeyed.store(true, std::memory_order_relaxed);
  SessionEntry entry;
  entry.inbound =
      InboundQueue{.tx = std::make_shared<InboxWriter>(inbox), .queue_id = queue_id};
  entry.peer_addr = fresh.peer_addr;
  entry.cipher = std::move(fresh.cipher);
  entry.peer_key = fresh.peer_key;
  entry.relayed = fresh.relayed;
  entry.handshake_hash = fresh.handshake_hash;
  entry.link = link;
  locked.sessions.insert(id, std::move(entry));
  return Session(node.shared_from_this(), id, queue_id, InboxReader(std::move(inbox)),
                 SessionGuard(node.weak_from_this(), id, queue_id), std::move(link));
}

}  // namespace kestrune::core::connection
