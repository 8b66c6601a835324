#pragma once
// The operating system's random generator, behind a seam so tests can fix it.

#include <cstdint>
#include <span>
#include <string_view>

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

inline constexpr std::string_view kRandomFailedText = "the operating system's random generator failed";

// getrandom(2) on Linux. A failure other than an interruption is fatal: the
// message above followed by " (os error N)" with the system's code.
RandomSource& os_random();

}  // namespace kestrune::platform
