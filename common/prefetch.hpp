#pragma once
// Asks for bytes to be brought into the cache ahead of their use: for data
// another thread wrote just now, read a moment later.

#include <cstddef>

#include "common/bytes.hpp"

namespace kestrune {

inline void prefetch_bytes(ByteView bytes) {
  constexpr std::size_t kLine = 64;
  for (std::size_t at = 0; at < bytes.size(); at += kLine) __builtin_prefetch(bytes.data() + at);
}

}  // namespace kestrune
