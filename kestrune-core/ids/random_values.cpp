/*
 * Draws session ids from a per-thread generator, and hash words and byte salts from the given
 * source.
 */
#include "kestrune-core/ids/random_values.hpp"

#include <random>

namespace kestrune::core::ids {

std::uint64_t random_session_id() {
  thread_local std::mt19937_64 generator(platform::os_random().next_u64());
  return generator() & kSessionIdMask;
}

KeyedHash random_keyed_hash(platform::RandomSource& source) {
  // Setting the lowest bit keeps k1 odd, hence never zero.
  return KeyedHash{.k0 = source.next_u64(), .k1 = source.next_u64() | 1};
}

ByteArray<32> random32(platform::RandomSource& source) {
  ByteArray<32> out{};
  source.fill(out);
  return out;
}

}  // namespace kestrune::core::ids
