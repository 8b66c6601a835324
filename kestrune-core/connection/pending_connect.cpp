/*
 * Matches answers to the outbound connects waiting for them, in a table keyed by session id where
 * several connects can share one entry. register_connect opens the entry and fills a slot,
 * complete_pending turns that slot from waiting to completed and wakes the connect, and
 * wait_answer or a later take_result collects the session. Slots carry the waiter of the connect
 * that filled them, and that identity decides who may take or clear them. The table operations
 * need the state lock held; a handle dropped while armed gets it through a spawned task.
 */
#include "kestrune-core/connection/pending_connect.hpp"

#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

namespace {

// Accepts end(). The entry may be gone on return, so callers copy what they need beforehand and
// leave their references alone afterwards.
void erase_if_spent(PendingTable& pending, PendingTable::iterator it) {
  if (it != pending.end() && it->second.spent()) pending.erase(it);
}

WaitingSlot& slot_of(PendingConnect& entry, ConnectKind kind) {
  return kind == ConnectKind::Relay ? entry.relay_slot : entry.direct_slot;
}

// Holds the handle by value, which keeps node and waiter alive until the lock is granted. It must
// arrive disarmed: an armed one would spawn another clean-up when this frame ends.
asio::awaitable<void> release_in_background(std::shared_ptr<Node> node, ConnectHandle handle) {
  auto state = co_await lock_state(core_of(*node));
  release_connect(*state, handle);
}

}  // namespace

// ---- handle --------------------------------------------------------------------------

ConnectHandle::ConnectHandle(std::uint64_t id, std::shared_ptr<Node> node, std::shared_ptr<ConnectWaiter> waiter,
                             bool pinned)
    : id_(id), node_(std::move(node)), waiter_(std::move(waiter)), pinned_(pinned) {}

// Disarms the source, so at most one of the two handles releases the connect.
ConnectHandle::ConnectHandle(ConnectHandle&& other) noexcept
    : queue_id(other.queue_id),
      id_(other.id_),
      node_(std::move(other.node_)),
      waiter_(std::move(other.waiter_)),
      pinned_(other.pinned_),
      armed_(other.armed_) {
  other.armed_ = false;
}

// A destructor cannot await the state lock, so the release runs as a task. It also erases a
// session entry that still belongs to the connect, so a connect that keeps such a session has to
// disarm first.
ConnectHandle::~ConnectHandle() {
  if (!armed_ || !node_) return;
  armed_ = false;
  // A runtime going down drops its tasks, and one posted now would never be
  // freed, holding the node for good; the entries go with the node.
  if (node_->runtime().stopping()) return;
  auto node = node_;
  ConnectHandle moved(id_, node_, waiter_, pinned_);
  // belongs_to also recognises a session by its queue; without this id the clean-up would miss one
  // that no longer names the waiter.
  moved.queue_id = queue_id;
  moved.disarm();
  runtime::spawn(runtime::executor(node->runtime()), release_in_background(node, std::move(moved)),
                 "connect clean-up");
}

// ---- queries and marks ---------------------------------------------------------------

bool belongs_to(const SessionEntry& entry, const ConnectHandle& handle) {
  if (same_owner(entry.connect_owner, handle.waiter())) return true;
  return handle.queue_id && entry.inbound && entry.inbound->queue_id == *handle.queue_id;
}

// A closed entry still counts while its direct slot is waiting or holds a result not yet taken; a
// relay slot alone does not count.
bool outbound_in_flight(const PendingTable& pending, std::uint64_t id) {
  auto it = pending.find(id);
  return it != pending.end() && (it->second.open || it->second.direct_slot.state != SlotState::Empty);
}

// No entry, a closed entry and an open one without a pin all give nullopt.
std::optional<proto::PublicKey> pinned_key_of_open(const PendingTable& pending, std::uint64_t id) {
  auto it = pending.find(id);
  if (it == pending.end() || !it->second.open) return std::nullopt;
  return it->second.expected_key;
}

// The flag goes to the connect that last registered with a pin, which need not be the latest one
// on the entry.
void mark_identity_mismatch(PendingTable& pending, std::uint64_t id) {
  auto it = pending.find(id);
  if (it == pending.end()) return;
  if (auto w = it->second.identity_target.lock()) w->identity_mismatch.store(true);
}

void mark_downgrade(PendingTable& pending, std::uint64_t id) {
  auto it = pending.find(id);
  if (it == pending.end() || !it->second.v6) return;
  if (auto w = it->second.v6->waiter.lock()) w->downgrade.store(true);
}

void complete_pending(PendingTable& pending, std::uint64_t id, ConnectKind kind, std::optional<std::uint64_t> session) {
  auto it = pending.find(id);
  if (it == pending.end()) return;
  WaitingSlot& slot = slot_of(it->second, kind);
  // The first completion wins: a repeated answer finds the slot completed and changes nothing.
  if (slot.state != SlotState::Waiting) return;
  slot.state = SlotState::Completed;
  slot.session = session;
  if (auto w = slot.waiter.lock()) w->wake.notify_one();
}

// ---- punch waiter --------------------------------------------------------------------

void register_punch_waiter(PendingTable& pending, std::uint64_t id, std::shared_ptr<runtime::Notify> signal,
                           std::weak_ptr<ConnectWaiter> owner) {
  auto [it, fresh] = pending.try_emplace(id);
  // A new entry starts out open; one made just for a punch must be closed, or outbound_in_flight
  // would report a connect.
  if (fresh) it->second.open = false;
  it->second.punch = PunchWaiterSlot{.signal = std::move(signal), .owner = std::move(owner)};
}

bool remove_punch_waiter(PendingTable& pending, std::uint64_t id, const std::shared_ptr<runtime::Notify>& signal) {
  auto it = pending.find(id);
  // A later registration replaces the punch slot, so the signal is compared: an earlier waiter
  // cannot remove its successor.
  if (it == pending.end() || !it->second.punch || it->second.punch->signal != signal) return false;
  it->second.punch.reset();
  erase_if_spent(pending, it);
  return true;
}

void wake_punch_waiter(PendingTable& pending, std::uint64_t id) {
  auto it = pending.find(id);
  if (it != pending.end() && it->second.punch) it->second.punch->signal->notify_one();
}

// ---- results and release -------------------------------------------------------------

Result<std::uint64_t, NodeError> take_result(NodeState& locked, const ConnectHandle& handle, ConnectKind kind) {
  const NodeError failed = connect_error::DirectFailed{};
  auto it = locked.pending.find(handle.id());
  if (it == locked.pending.end()) return err(failed);
  PendingConnect& entry = it->second;
  WaitingSlot& slot = slot_of(entry, kind);
  // Another connect of the same kind may have taken over the slot under this id; the older one
  // then fails instead of collecting a foreign result.
  if (slot.state != SlotState::Completed || !same_owner(slot.waiter, handle.waiter())) return err(failed);
  const std::optional<std::uint64_t> session = slot.session;
  // Emptying the slot lets a result be taken once. The session id was copied above because the
  // entry may be erased below.
  slot = WaitingSlot{};
  if (same_owner(entry.identity_target, handle.waiter())) entry.identity_target.reset();
  erase_if_spent(locked.pending, it);
  // A relay connect succeeds with an empty result (its own id) or a session no longer in the
  // table; a direct one needs a live entry. For both, a live entry must belong to this connect.
  if (!session) {
    if (kind == ConnectKind::Direct) return err(failed);
    return handle.id();
  }
  const SessionEntry* live = locked.sessions.find(*session);
  if (!live) {
    if (kind == ConnectKind::Direct) return err(failed);
    return *session;
  }
  if (!belongs_to(*live, handle)) return err(failed);
  return *session;
}

// Another connect's record is left in place and gives 0, as does a missing one.
std::uint32_t take_relay_answer_record(PendingTable& pending, const ConnectHandle& handle) {
  auto it = pending.find(handle.id());
  if (it == pending.end()) return 0;
  std::uint32_t cap = 0;
  if (it->second.relay_answer && same_owner(it->second.relay_answer->waiter, handle.waiter())) {
    cap = it->second.relay_answer->rate_cap_kbps;
    it->second.relay_answer.reset();
  }
  erase_if_spent(pending, it);
  return cap;
}

// Clears only what this connect owns. If relay connect A and then direct connect B register under
// id 7, releasing A empties the relay slot but leaves the entry open for B; releasing B closes it,
// and it is erased once no slot is in use. Repeating the call is harmless.
void release_connect(NodeState& locked, const ConnectHandle& handle) {
  const auto& me = handle.waiter();
  auto it = locked.pending.find(handle.id());
  if (it != locked.pending.end()) {
    PendingConnect& entry = it->second;
    for (WaitingSlot* slot : {&entry.relay_slot, &entry.direct_slot}) {
      if (slot->state != SlotState::Empty && same_owner(slot->waiter, me)) *slot = WaitingSlot{};
    }
    if (entry.punch && same_owner(entry.punch->owner, me)) entry.punch.reset();
    if (entry.relay_answer && same_owner(entry.relay_answer->waiter, me)) entry.relay_answer.reset();
    if (entry.v6 && same_owner(entry.v6->waiter, me)) entry.v6.reset();
    if (same_owner(entry.identity_target, me)) entry.identity_target.reset();
    // The latest registration going away closes the entry, or a connect
    // that timed out would leave an open entry behind for good.
    if (same_owner(entry.waiter, me)) {
      entry.waiter.reset();
      entry.open = false;
    }
    erase_if_spent(locked.pending, it);
  }
  if (const SessionEntry* live = locked.sessions.find(handle.id()); live && belongs_to(*live, handle)) {
    locked.sessions.erase(handle.id());
  }
}

// The most specific cause comes first: a pinned connect with both flags set reports
// IdentityChanged, not Downgrade. A mismatch counts only for a connect that pinned a key itself.
NodeError timeout_error(const ConnectWaiter& waiter, bool pinned, ConnectKind kind, std::uint32_t target) {
  if (pinned && waiter.identity_mismatch.load()) return connect_error::IdentityChanged{.relay_id = target};
  if (waiter.downgrade.load()) return connect_error::Downgrade{.relay_id = target};
  if (kind == ConnectKind::Relay) return connect_error::TargetUnreachable{.target = target};
  return connect_error::DirectFailed{};
}

// ---- registration and the wait -------------------------------------------------------

asio::awaitable<ConnectHandle> register_connect(NodeCore& node, ConnectKind kind, std::uint64_t id,
                                                std::optional<proto::PublicKey> pinned, proto::Salt our_salt,
                                                std::optional<noise::V6InitiatorState> v6_state, bool expect_v6) {
  auto waiter = std::make_shared<ConnectWaiter>();
  const bool has_v6 = v6_state.has_value();
  auto state = co_await lock_state(node);
  auto [it, fresh] = state->pending.try_emplace(id);
  PendingConnect& entry = it->second;
  if (fresh) entry.open = false;
  // A new pin replaces the old one. Without a pin, an entry still open keeps the key an earlier
  // connect set, while a closed one loses its leftover key. This must run before the entry is
  // opened below.
  if (pinned) {
    entry.expected_key = pinned;
  } else if (!entry.open) {
    entry.expected_key.reset();
  }
  entry.open = true;
  entry.our_salt = our_salt;
  entry.waiter = waiter;
  slot_of(entry, kind) = WaitingSlot{.state = SlotState::Waiting, .waiter = waiter, .session = std::nullopt};
  if (pinned) entry.identity_target = waiter;
  // Expecting v6 is enough for a slot even without a state, since mark_downgrade finds the connect
  // through this waiter.
  if (has_v6 || expect_v6) entry.v6 = V6Slot{.state = std::move(v6_state), .expect_v6 = expect_v6, .waiter = waiter};
  state.unlock();
  co_return ConnectHandle(id, node.shared_from_this(), std::move(waiter), pinned.has_value());
}

// On success the handle stays armed. A direct result also stays in its slot, for the caller to
// collect with take_result.
asio::awaitable<Result<void, NodeError>> wait_answer(NodeCore& node, ConnectHandle& handle, ConnectKind kind,
                                                     std::uint32_t target) {
  const auto winner = co_await runtime::with_timeout(node.clock(), kAnswerTimeout, handle.waiter()->wake.notified());
  auto state = co_await lock_state(node);
  if (winner == runtime::Winner::Deadline) {
    // This also discards an answer that completed the slot while the lock was awaited. With the
    // release done here, disarming spares a second one from the destructor.
    release_connect(*state, handle);
    handle.disarm();
    co_return err(timeout_error(*handle.waiter(), handle.pinned(), kind, target));
  }
  if (kind == ConnectKind::Relay) {
    auto taken = take_result(*state, handle, kind);
    if (!taken) {
      release_connect(*state, handle);
      handle.disarm();
      co_return err(taken.error());
    }
  }
  co_return Result<void, NodeError>{};
}

}  // namespace kestrune::core::connection
