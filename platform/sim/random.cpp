/*
 * Supplies repeatable bytes to code that asks for randomness, either computed from a seed or taken
 * from a queue.
 */
#include "platform/sim/random.hpp"

#include "common/fatal.hpp"

namespace kestrune::platform::sim {

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::scoped_lock lock(mu_);
  for (auto& b : out) {
    // splitmix64: good enough spread for test data.
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // Each byte uses up a whole step, so two fills of 2 bytes give the same bytes as one fill of
    // 4.
    b = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
}

void ScriptedRandom::push(std::vector<std::uint8_t> bytes) {
  std::scoped_lock lock(mu_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void ScriptedRandom::fill(std::span<std::uint8_t> out) {
  std::scoped_lock lock(mu_);
  // Checked before any byte is taken.
  if (pending_.size() < out.size()) fatal("scripted random source ran dry");
  for (auto& b : out) {
    b = pending_.front();
    pending_.pop_front();
  }
}

}  // namespace kestrune::platform::sim
