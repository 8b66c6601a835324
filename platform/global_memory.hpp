#pragma once
// Movable global memory: the block form in which Windows hands clipboard and
// drag data over. Linux has no such memory and hands file lists as text, so
// only the simulation (sim/global_memory.hpp) stands behind this here.

#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

using GlobalHandle = std::uintptr_t;
inline constexpr GlobalHandle kNoGlobalHandle = 0;

class GlobalMemory {
 public:
  virtual ~GlobalMemory() = default;
  // A movable block of exactly `size` bytes; kNoGlobalHandle on failure.
  virtual GlobalHandle allocate_movable(std::size_t size) = 0;
  // The block's bytes while locked; nullptr on failure.
  virtual void* lock(GlobalHandle block) = 0;
  virtual void unlock(GlobalHandle block) = 0;
  virtual void free(GlobalHandle block) = 0;
};

}  // namespace kestrune::platform
