/*
 * Hands out numbered blocks from a map and keeps a lock count for each, with every call under mu_.
 * The failure switches stay on until they are turned off.
 */
#include "platform/sim/global_memory.hpp"

namespace kestrune::platform::sim {

GlobalHandle SimGlobalMemory::allocate_movable(std::size_t size) {
  std::lock_guard lock(mu_);
  if (fail_alloc_) return kNoGlobalHandle;
  const GlobalHandle h = next_++;
  blocks_[h].bytes.assign(size, 0);
  return h;
}

// The address holds until free, because map nodes do not move and nothing resizes the bytes after
// allocation. A failed lock leaves the count alone.
void* SimGlobalMemory::lock(GlobalHandle block) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(block);
  if (fail_lock_ || it == blocks_.end()) return nullptr;
  ++it->second.locks;
  // A zero-length block still locks to a valid address.
  return it->second.bytes.empty() ? static_cast<void*>(&it->second) : it->second.bytes.data();
}

void SimGlobalMemory::unlock(GlobalHandle block) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(block);
  // Stops at zero, so an extra unlock does not make the count negative.
  if (it != blocks_.end() && it->second.locks > 0) --it->second.locks;
}

void SimGlobalMemory::free(GlobalHandle block) {
  std::lock_guard lock(mu_);
  // A block that is still locked is freed too. A second free of the same handle adds no entry.
  if (blocks_.erase(block) > 0) freed_.push_back(block);
}

void SimGlobalMemory::fail_allocation(bool fail) {
  std::lock_guard lock(mu_);
  fail_alloc_ = fail;
}

void SimGlobalMemory::fail_lock(bool fail) {
  std::lock_guard lock(mu_);
  fail_lock_ = fail;
}

std::optional<std::vector<unsigned char>> SimGlobalMemory::contents(GlobalHandle block) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return std::nullopt;
  return it->second.bytes;
}

int SimGlobalMemory::lock_count(GlobalHandle block) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(block);
  // Zero means either unlocked or unknown; contents tells the two apart.
  return it == blocks_.end() ? 0 : it->second.locks;
}

std::size_t SimGlobalMemory::live_blocks() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

std::vector<GlobalHandle> SimGlobalMemory::freed() const {
  std::lock_guard lock(mu_);
  return freed_;
}

}  // namespace kestrune::platform::sim
