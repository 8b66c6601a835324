#pragma once
// Session ids and salts for connects.

#include <cstdint>

#include "common/bytes.hpp"
#include "common/keyed_hash.hpp"
#include "platform/random.hpp"

namespace kestrune::core::ids {

// Session ids stay below 2^53 so they survive a trip through a JSON number.
inline constexpr std::uint64_t kSessionIdMask = (std::uint64_t{1} << 53) - 1;

// The calling thread's generator (seeded once from the operating system's), top 11 bits cleared.
std::uint64_t random_session_id();

// 32 bytes straight from the operating system's generator; a failing
// generator ends the process with the system's error code.
ByteArray<32> random32(platform::RandomSource& source = platform::os_random());

// A table hash under fresh secret words from the operating system's generator.
KeyedHash random_keyed_hash(platform::RandomSource& source = platform::os_random());

}  // namespace kestrune::core::ids
