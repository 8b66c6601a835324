#pragma once
// Transfer ids for pulls and sends that the peer must not guess.

#include <cstdint>

#include "platform/random.hpp"

namespace kestrune::app::clipboard {

// A strong random id, never 0 (0 stands for a message without one).
inline std::uint32_t random_transfer_id(platform::RandomSource& rng = platform::os_random()) {
  for (;;) {
    const auto id = static_cast<std::uint32_t>(rng.next_u64());
    if (id != 0) return id;
  }
}

}  // namespace kestrune::app::clipboard
