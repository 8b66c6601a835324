#include "kestrune-render/stream/access_unit_queue.hpp"

#include <algorithm>
#include <optional>

namespace kestrune::render::stream {

std::string backlog_line(std::size_t dropped, bool reference_gap, bool incoming_rejected) {
  std::string text(kBacklogOverflow);
  text += std::to_string(dropped);
  text += kBacklogUnits;
  text += reference_gap ? "true" : "false";
  text += kBacklogRejected;
  text += incoming_rejected ? "true" : "false";
  return diag_line(text);
}

void AccessUnitQueue::drop_oldest(std::size_t count) {
  for (std::size_t i = 0; i < count && !entries_.empty(); ++i) {
    total_bytes_ -= entries_.front().size;
    entries_.pop_front();
  }
}

void AccessUnitQueue::push(AccessUnit unit) {
  std::scoped_lock lock(mu_);
  const std::uint64_t s = unit.data.size();
  std::size_t dropped = 0;
  bool gap = false;

  if (s > kMaxUnitBytes) {
    // Queue untouched; the unit alone is lost.
    if (sink_) sink_(backlog_line(1, true, true));
    return;
  }

  const std::size_t n = entries_.size();
  const bool over_bytes = total_bytes_ + s > kMaxQueuedBytes;
  if (n >= kBacklogEntries || over_bytes) {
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
        dropped = *newest_key;
        drop_oldest(*newest_key);
      } else if (n >= kMaxEntries || over_bytes) {
        // Keep the newest seven; with fewer queued (over bytes) one unit goes.
        dropped = n > kBacklogEntries ? n - (kBacklogEntries - 1) : 1;
        gap = true;
        drop_oldest(dropped);
      }
    }
  }

  while (!entries_.empty() && (entries_.size() >= kMaxEntries || total_bytes_ + s > kMaxQueuedBytes)) {
    drop_oldest(1);
    ++dropped;
    gap = true;
  }

  const bool key = unit.key;
  entries_.push_back(QueuedAccessUnit{std::move(unit), s, key});
  total_bytes_ += s;

  if (dropped > 0 && sink_) sink_(backlog_line(dropped, gap, false));
}

TakenAccessUnits AccessUnitQueue::take_all() {
  TakenAccessUnits out;
  std::scoped_lock lock(mu_);
  out.entries.swap(entries_);
  out.total_bytes = total_bytes_;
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
