#pragma once
// Passwords on their way to a request body and the vault.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::app::account {

// A copy that never lives inside the text object itself: moving it hands its
// buffer on and leaves no bytes behind, so the one wipe at the end reaches
// the only copy.
inline constexpr std::size_t kHeldCapacity = 64;
inline std::string held_copy(std::string_view text) {
  std::string out;
  out.reserve(std::max(text.size(), kHeldCapacity));
  out.assign(text);
  return out;
}

}  // namespace kestrune::app::account
