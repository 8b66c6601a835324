/*
 * Formats capture errors and keeps the process-wide list of windows left out of capture. A mutex
 * guards the list, and a counter lets readers notice a change without locking before they fetch a
 * new snapshot.
 */
#include "platform/capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace kestrune::platform::capture {

std::string Error::to_string() const {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08X", static_cast<unsigned>(code));
  return call + ": " + message + " (" + code_text + ")";
}

namespace {

std::mutex exclusions_lock;
std::vector<std::uint64_t> excluded;
std::atomic<std::uint64_t> exclusion_changes{0};

}  // namespace

void exclude_from_capture(std::uint64_t window) {
  std::lock_guard lock(exclusions_lock);
  // A window is listed once, so repeated calls neither move the counter nor need more than one
  // include to undo.
  if (std::find(excluded.begin(), excluded.end(), window) != excluded.end()) return;
  excluded.push_back(window);
  exclusion_changes.fetch_add(1, std::memory_order_release);
}

void include_in_capture(std::uint64_t window) {
  std::lock_guard lock(exclusions_lock);
  const auto it = std::find(excluded.begin(), excluded.end(), window);
  if (it == excluded.end()) return;
  excluded.erase(it);
  exclusion_changes.fetch_add(1, std::memory_order_release);
}

std::uint64_t capture_exclusion_changes() { return exclusion_changes.load(std::memory_order_acquire); }

CaptureExclusions capture_exclusions() {
  std::lock_guard lock(exclusions_lock);
  // Relaxed is enough: the counter changes only under this lock, so number and list belong
  // together.
  return {exclusion_changes.load(std::memory_order_relaxed), excluded};
}

}  // namespace kestrune::platform::capture
