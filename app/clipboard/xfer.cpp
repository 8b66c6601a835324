/*
 * Tracks each requested transfer id through two states: live while a pull waits for it, then ended
 * for a while so that late messages are still recognised. Registration creates the live entry and
 * a guard. deliver_part hands the entry, with its outcome sender, to the caller, or the guard's
 * destructor ends it if nothing was delivered. The map is used under mu_, and entries that are
 * replaced, ended or delivered are moved out so that their senders are destroyed after the lock is
 * released.
 */
#include "app/clipboard/xfer.hpp"

#include "app/clipboard/locked.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::clipboard::xfer {

namespace {
constexpr std::string_view kTableWhat = "transfer table";
}  // namespace

std::uint64_t activity_now_ms() {
  static const auto reference = std::chrono::steady_clock::now();
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - reference);
  // A call 250 ms after the reference instant returns 251, and the first call returns at least 1.
  return static_cast<std::uint64_t>(since.count()) + 1;
}

TransferGuard::~TransferGuard() {
  // A moved-from guard has a null table_ and does nothing. The progress object is still alive
  // here, so its address cannot have been reused by a newer entry.
  if (table_) table_->end_own(id, progress.get());
  // `done` closes after this, as a member.
}

TransferTable::TransferTable(const platform::Clock& clock) : clock_(clock), map_(16, files::SeededIdHash::random()) {}

// The caller must hold mu_. A live entry whose session is gone is removed outright and leaves no
// ended marker; an ended one goes once its age reaches kEndedKeepTime.
void TransferTable::purge_locked() {
  const auto now = clock_.now();
  std::erase_if(map_, [&](const auto& kv) {
    if (const auto* live = std::get_if<LiveEntry>(&kv.second)) return live->session.expired();
    return now - std::get<EndedEntry>(kv.second).ended_at >= kEndedKeepTime;
  });
}

TransferGuard TransferTable::register_transfer(const file_send::SessionSender& session, std::uint32_t id,
                                               std::filesystem::path folder, std::string name,
                                               std::optional<std::uint64_t> expected_size, std::uint64_t limit) {
  auto [tx, rx] = core::runtime::make_oneshot<PartOutcome>();
  auto progress = std::make_shared<PartProgress>();
  // The entry swapped out (and with it an older pull's sender) goes after
  // the lock is let go: closing its channel wakes that pull.
  std::variant<LiveEntry, EndedEntry> slot{LiveEntry{expected_size, std::move(tx), std::move(folder), std::move(name),
                                                     file_send::WeakSession(session), progress, limit}};
  with_lock(mu_, kTableWhat, [&] {
    purge_locked();
    // For a new id this inserts a placeholder, for a known id it finds the old entry. The swap
    // then puts the live entry in the map and leaves the previous one in slot, which outlives the
    // lock.
    auto it = map_.try_emplace(id, EndedEntry{}).first;
    std::swap(it->second, slot);
  });
  return TransferGuard(*this, id, std::move(progress), std::move(rx));
}

// A null owner matches whichever live entry holds the id.
void TransferTable::end(std::uint32_t id) { end_own(id, nullptr); }

void TransferTable::end_own(std::uint32_t id, const PartProgress* own) {
  // Declared outside the lambda so that the sender inside is destroyed after unlocking.
  std::optional<LiveEntry> dropped;
  with_lock(mu_, kTableWhat, [&] {
    purge_locked();
    auto it = map_.find(id);
    if (it == map_.end()) return;
    if (auto* live = std::get_if<LiveEntry>(&it->second); live && (!own || live->progress.get() == own)) {
      dropped = std::move(*live);
      it->second = EndedEntry{clock_.now()};
    }
  });
}

bool TransferTable::owns_transfer(std::uint32_t id, std::uint64_t received) {
  return with_lock(mu_, kTableWhat, [&] {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    if (auto* live = std::get_if<LiveEntry>(&it->second)) {
      // The two relaxed stores have no order between them, so a reader may see the new byte count
      // with the old activity time.
      live->progress->received.store(received, std::memory_order_relaxed);
      live->progress->last_activity.store(activity_now_ms(), std::memory_order_relaxed);
    }
    return true;
  });
}

Delivery TransferTable::deliver_part(const file_send::SessionSender& came_over, std::uint32_t id) {
  bool foreign = false;
  auto out = with_lock(mu_, kTableWhat, [&]() -> Delivery {
    purge_locked();
    auto it = map_.find(id);
    if (it == map_.end()) return {};
    auto* live = std::get_if<LiveEntry>(&it->second);
    if (!live) return {DeliveryKind::Ended, std::nullopt};
    // A transfer from another session is answered as NotMine and the entry stays live, so the
    // right session can still deliver it. The warning waits until the lock is released.
    if (!file_send::same_session(live->session, came_over)) {
      foreign = true;
      return {};
    }
    Delivery d{DeliveryKind::Taken, std::move(*live)};
    // `live` points into this slot, so the entry has to be moved into d before the marker
    // overwrites it.
    it->second = EndedEntry{clock_.now()};
    return d;
  });
  if (foreign) core::log::warn_outside(kLogTarget, kOtherSession, {{"xfer", id}});
  return out;
}

TransferTable::State TransferTable::state_of(std::uint32_t id) {
  return with_lock(mu_, kTableWhat, [&] {
    auto it = map_.find(id);
    if (it == map_.end()) return State::Missing;
    return std::holds_alternative<LiveEntry>(it->second) ? State::Live : State::Ended;
  });
}

TransferTable& table() {
  static auto* t = new TransferTable;  // stays for threads that end late
  return *t;
}

}  // namespace kestrune::app::clipboard::xfer
