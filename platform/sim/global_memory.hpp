#pragma once
// Movable global memory in the process's own heap, with switches that make
// the allocation or the lock fail, and a record of what was freed.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/global_memory.hpp"

namespace kestrune::platform::sim {

class SimGlobalMemory : public GlobalMemory {
 public:
  GlobalHandle allocate_movable(std::size_t size) override;
  void* lock(GlobalHandle block) override;
  void unlock(GlobalHandle block) override;
  void free(GlobalHandle block) override;

  void fail_allocation(bool fail);
  void fail_lock(bool fail);

  // A live block's bytes; nothing once freed or never made.
  std::optional<std::vector<unsigned char>> contents(GlobalHandle block) const;
  int lock_count(GlobalHandle block) const;
  std::size_t live_blocks() const;
  std::vector<GlobalHandle> freed() const;

 private:
  struct Block {
    std::vector<unsigned char> bytes;
    int locks = 0;
  };
  mutable std::mutex mu_;
  std::map<GlobalHandle, Block> blocks_;
  std::vector<GlobalHandle> freed_;
  GlobalHandle next_ = 1;
  bool fail_alloc_ = false;
  bool fail_lock_ = false;
};

}  // namespace kestrune::platform::sim
