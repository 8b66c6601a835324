/*
 * Draws a 64-bit seed from the operating system and adds it to an id before mixing, so bucket
 * order differs from one randomly seeded hasher to the next.
 */
#include "app/files/seeded_id_hash.hpp"

#include <array>

#include "platform/random.hpp"

namespace kestrune::app::files {

SeededIdHash SeededIdHash::random() {
  SeededIdHash h;
  std::array<std::uint8_t, 8> b{};
  platform::os_random().fill(b);
  // First byte ends up highest: 01 then 02 gives 0x0102.
  for (auto x : b) h.seed = (h.seed << 8) | x;
  return h;
}

std::size_t SeededIdHash::operator()(std::uint32_t id) const {
  // splitmix64 over the seeded id.
  std::uint64_t z = seed + id + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

}  // namespace kestrune::app::files
