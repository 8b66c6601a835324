#pragma once
// Microseconds of CLOCK_MONOTONIC: the clock the pattern writes into its
// strips and the glass compares against; both run on one machine.

#include <time.h>

#include <cstdint>

namespace kestrune::tools::e2e {

inline std::uint64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace kestrune::tools::e2e
