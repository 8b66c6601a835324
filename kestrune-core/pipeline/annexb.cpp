/*
 * Jumps between 01 bytes with memchr and checks the two bytes before each hit, so 00 00 01 at
 * offset 0 is hit at index 2 and returns 0.
 */
#include "kestrune-core/pipeline/annexb.hpp"

#include <cstring>

namespace kestrune::core::pipeline {

std::size_t find_start_code(ByteView stream, std::size_t from) {
  const std::uint8_t* p = stream.data();
  const std::size_t size = stream.size();
  std::size_t i = from + 2;
  while (i < size) {
    const void* hit = std::memchr(p + i, 0x01, size - i);
    if (hit == nullptr) return size;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
    if (i >= from + 2 && p[i - 1] == 0 && p[i - 2] == 0) return i - 2;
    ++i;
  }
  return size;
}

}  // namespace kestrune::core::pipeline
