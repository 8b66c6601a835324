#pragma once
// A hasher for ids that a peer chooses, seeded at random per table, so a
// peer cannot pick ids that all fall into one bucket.

#include <cstddef>
#include <cstdint>

namespace kestrune::app::files {

struct SeededIdHash {
  std::uint64_t seed = 0;
  static SeededIdHash random();
  std::size_t operator()(std::uint32_t id) const;
};

}  // namespace kestrune::app::files
