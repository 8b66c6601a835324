#pragma once
// A hash of integer keys under two secret words, for tables whose keys an
// outsider chooses (session ids, sequence numbers): without the words a
// sender cannot make its keys pile into one bucket.

#include <cstddef>
#include <cstdint>

namespace kestrune {

struct KeyedHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 1;  // odd, so the multiplication loses nothing

  std::size_t operator()(std::uint64_t key) const noexcept {
    std::uint64_t x = (key ^ k0) * k1;
    x ^= x >> 32;
    x *= 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }
};

}  // namespace kestrune
