/*
 * Keeps received sequence numbers in a ring of bits, where a number uses bit seq % 1024, and
 * decides under one lock whether a number is fresh.
 */
#include "kestrune-core/crypto/replay_window.hpp"

namespace kestrune::core::crypto {

void ReplayWindow::clear_position(std::uint64_t seq) {
  bits_[(seq / 64) % kWords] &= ~(std::uint64_t{1} << (seq % 64));
}

bool ReplayWindow::accept(std::uint64_t seq) {
  constexpr std::uint64_t kSpan = kReplayWindowBits - 1;
  std::scoped_lock lock(mu_);
  if (!has_highest_) {
    bits_.fill(0);
    highest_ = seq;
    has_highest_ = true;
  } else if (seq > highest_) {
    const std::uint64_t jump = seq - highest_;
    // Going from 10 to 13 clears positions 11 to 13; testing with != still ends the loop when seq
    // + 1 wraps to 0.
    if (jump <= kSpan) {
      // The positions between the old and the new highest now stand for new numbers.
      for (std::uint64_t n = highest_ + 1; n != seq + 1; ++n) clear_position(n);
    } else {
      bits_.fill(0);
    }
    highest_ = seq;
  } else if (highest_ - seq > kSpan) {
    return false;
  }
  auto& word = bits_[(seq / 64) % kWords];
  const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace kestrune::core::crypto
