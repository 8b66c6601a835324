/*
 * Walks the stream one OBU at a time and appends each, header included, to the newest unit; a
 * temporal delimiter opens a new unit first.
 */
#pragma once
// Cutting a low-overhead AV1 OBU stream (ffmpeg's "obu" output) into its
// temporal units, each from its temporal delimiter on.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace kestrune::testing {

constexpr std::uint8_t kObuTemporalDelimiter = 2;

inline std::vector<Bytes> temporal_units(const std::string& stream) {
  std::vector<Bytes> units;
  std::size_t i = 0;
  while (i < stream.size()) {
    const std::size_t start = i;
    const auto header = static_cast<std::uint8_t>(stream[i]);
    i += (header & 0x04) ? 2 : 1;
    std::uint64_t size = 0;
    if (header & 0x02) {
      for (int shift = 0; i < stream.size() && shift < 56; shift += 7) {
        const auto b = static_cast<std::uint8_t>(stream[i++]);
        // Seven bits a byte, lowest first: 0x96 0x01 gives 22 + (1 << 7) = 150.
        size |= std::uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) break;
      }
    } else {
      size = stream.size() - i;
    }
    // A size that runs past the end is cut there, so the copy below stays in bounds.
    i = static_cast<std::size_t>(std::min<std::uint64_t>(stream.size(), i + size));
    // Without the empty() case, back() would have no unit for a stream that starts with another
    // OBU.
    if (((header >> 3) & 0x0F) == kObuTemporalDelimiter || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), stream.begin() + static_cast<std::ptrdiff_t>(start),
                        stream.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return units;
}

}  // namespace kestrune::testing
