/*
 * Filters each batch of taken units so that what follows a loss is dropped up to the next key
 * unit. The wait is carried from batch to batch in the caller's state, which also paces the status
 * line.
 */
#include "kestrune-render/win/key_wait.hpp"

#include <utility>

namespace kestrune::render::win {

std::size_t skip_to_key(KeyWait& wait, stream::TakenAccessUnits& taken, platform::MonoTime now,
                        const StatusSink& status) {
  std::size_t discarded = 0;
  if (wait.waiting || taken.gap_at) {
    std::deque<stream::QueuedAccessUnit> kept;
    bool waiting = wait.waiting;
    for (std::size_t i = 0; i < taken.entries.size(); ++i) {
      stream::QueuedAccessUnit& e = taken.entries[i];
      // With a gap at index 1 and a key unit at index 2, unit 0 is kept, unit 1 dropped, and the
      // rest kept.
      if (taken.gap_at && i == *taken.gap_at) waiting = true;
      if (waiting && !e.key) {
        taken.total_bytes -= e.size;
        ++discarded;
        continue;
      }
      waiting = false;
      kept.push_back(std::move(e));
    }
    // The gap lies after everything taken: what comes next depends on it.
    if (taken.gap_at && *taken.gap_at >= taken.entries.size()) waiting = true;
    taken.entries.swap(kept);
    if (waiting && !wait.waiting) wait.skipped = 0;
    wait.waiting = waiting;
    wait.skipped += discarded;
  }
  if (!wait.waiting) {
    // Forgotten so that the next wait is reported at once.
    wait.said.reset();
    return discarded;
  }
  if (!wait.said || now - *wait.said >= kNeedKeyRepeat) {
    if (status) status(kVidsinkNeedKey);
    wait.said = now;
  }
  return discarded;
}

std::string key_wait_reason(const KeyWait& wait) { return std::string(kWaitingForKey) + std::to_string(wait.skipped); }

}  // namespace kestrune::render::win
