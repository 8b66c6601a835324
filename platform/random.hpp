#pragma once
// The operating system's random generator, behind a seam so tests can fix it.

#include <cstdint>
#include <span>

namespace kestrune::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer; the OS source never fails short of a broken system.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64() {
    std::uint64_t v = 0;
    fill({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    return v;
  }
};

// getrandom(2) on Linux.
RandomSource& os_random();

}  // namespace kestrune::platform
