/*
 * Tracks which window labels hold the focus, and sums the private memory of a process and its
 * descendants from a map of process id to parent id.
 */
#include "app/window_routines.hpp"

#include <vector>

#include "platform/process_memory.hpp"

namespace kestrune::app {

FocusSet& focus_set() {
  static FocusSet set;
  return set;
}

bool note_window_focus(FocusSet& set, std::string_view label, bool focused) {
  if (focused) {
    if (!set.labels.contains(label)) set.labels.emplace(label);
  } else if (auto it = set.labels.find(label); it != set.labels.end()) {
    set.labels.erase(it);
  }
  return !set.labels.empty();
}

std::set<std::int64_t> descendants_and_self(const std::map<std::int64_t, std::int64_t>& parents, std::int64_t self) {
  // Grows as chains are resolved, so later walks can stop early. With parents 20→10 and 30→20 and
  // self 10, 20 reaches 10 and is added, then 30 stops at 20.
  std::set<std::int64_t> counted{self};
  for (const auto& [pid, first_parent] : parents) {
    std::vector<std::int64_t> chain{pid};
    std::int64_t at = pid;
    // The bound also ends a walk through a loop of parents, which reused process ids can produce.
    for (int step = 0; step < kMaxParentSteps; ++step) {
      if (counted.contains(at)) {
        counted.insert(chain.begin(), chain.end());
        break;
      }
      auto it = parents.find(at);
      if (it == parents.end()) break;
      std::int64_t parent = it->second;
      if (parent == 0 || parent == at) break;
      chain.push_back(parent);
      at = parent;
    }
  }
  return counted;
}

std::uint64_t app_memory_bytes(const std::map<std::int64_t, std::int64_t>& parents, std::int64_t self,
                               const PrivateBytes& bytes) {
  std::uint64_t total = 0;
  // A process whose memory cannot be read, perhaps because it has just exited, counts as 0.
  for (auto pid : descendants_and_self(parents, self)) total += bytes(pid).value_or(0);
  return total;
}

std::uint64_t app_memory_bytes() {
  namespace pm = platform::process_memory;
  return app_memory_bytes(pm::process_parents(), pm::current_pid(), pm::private_bytes);
}

}  // namespace kestrune::app
