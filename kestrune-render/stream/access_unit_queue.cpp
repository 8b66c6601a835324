/*
 * Buffers access units between two threads and decides what to lose when the reader falls behind.
 * `push` first makes room by dropping from the front, then appends, while `gap_at_` remembers the
 * earliest entry whose references may be missing. `take_all` empties everything at once and hands
 * that index over with the entries. All of this happens under one mutex, which is also held while
 * the diagnostic sink runs, so a sink must not call back into the queue.
 */
#include "kestrune-render/stream/access_unit_queue.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace kestrune::render::stream {

std::string backlog_text(std::size_t dropped, bool reference_gap, bool incoming_rejected) {
  std::string text(kBacklogOverflow);
  text += std::to_string(dropped);
  text += kBacklogUnits;
  text += reference_gap ? "true" : "false";
  text += kBacklogRejected;
  text += incoming_rejected ? "true" : "false";
  return text;
}

std::string backlog_line(std::size_t dropped, bool reference_gap, bool incoming_rejected) {
  return diag_line(backlog_text(dropped, reference_gap, incoming_rejected));
}

void AccessUnitQueue::drop_oldest(std::size_t count) {
  for (std::size_t i = 0; i < count && !entries_.empty(); ++i) {
    total_bytes_ -= entries_.front().size;
    entries_.pop_front();
    // The index moves with the front and rests at 0 once the entries before the gap are gone.
    if (gap_at_ && *gap_at_ > 0) --*gap_at_;
  }
}

void AccessUnitQueue::note_gap(std::size_t at) {
  if (!gap_at_ || at < *gap_at_) gap_at_ = at;
}

void AccessUnitQueue::push(AccessUnit unit) {
  std::scoped_lock lock(mu_);
  const std::uint64_t s = unit.data.size();
  std::size_t dropped = 0;
  bool gap = false;

  if (s > kMaxUnitBytes) {
    // Queue untouched; the unit alone is lost, and what comes after it may refer to it.
    note_gap(entries_.size());
    diag_.say(kBacklogOverflow, backlog_text(1, true, true));
    return;
  }

  const std::size_t n = entries_.size();
  const bool over_bytes = total_bytes_ + s > kMaxQueuedBytes;
  if (n >= kBacklogEntries || over_bytes) {
    // A key unit refers to nothing queued, so the whole backlog can go without a gap.
    if (unit.key) {
      dropped = n;
      drop_oldest(n);
    } else {
      std::optional<std::size_t> newest_key;
      for (std::size_t i = n; i-- > 0;) {
        if (entries_[i].key) {
          newest_key = i;
          break;
        }
      }
      if (!newest_key) {
        dropped = 1;
        gap = true;
        drop_oldest(1);
      } else if (*newest_key > 0) {
        // With keys at 0 and 5 of eight entries, five go and the key at 5 becomes the front, so no
        // reference is lost.
        dropped = *newest_key;
        drop_oldest(*newest_key);
      } else if (n >= kMaxEntries || over_bytes) {
        // Keep the newest seven; with fewer queued (over bytes) one unit goes.
        dropped = n > kBacklogEntries ? n - (kBacklogEntries - 1) : 1;
        // The front key unit itself goes here: 4096 entries lose 4089.
        gap = true;
        drop_oldest(dropped);
      }
    }
  }

  // This ends with room at the latest when the queue is empty, because a single unit's limit
  // equals the byte limit.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || total_bytes_ + s > kMaxQueuedBytes)) {
    drop_oldest(1);
    ++dropped;
    gap = true;
  }

  // Whatever is left, and the incoming unit, follows what was dropped.
  if (gap) note_gap(0);
  const bool key = unit.key;
  entries_.push_back(QueuedAccessUnit{std::move(unit), s, key});
  total_bytes_ += s;

  if (dropped > 0) diag_.say(kBacklogOverflow, backlog_text(dropped, gap, false));
}

TakenAccessUnits AccessUnitQueue::take_all() {
  TakenAccessUnits out;
  std::scoped_lock lock(mu_);
  out.entries.swap(entries_);
  out.total_bytes = total_bytes_;
  out.gap_at = std::exchange(gap_at_, std::nullopt);
  total_bytes_ = 0;
  return out;
}

std::size_t AccessUnitQueue::size() const {
  std::scoped_lock lock(mu_);
  return entries_.size();
}

std::uint64_t AccessUnitQueue::total_bytes() const {
  std::scoped_lock lock(mu_);
  return total_bytes_;
}

}  // namespace kestrune::render::stream
