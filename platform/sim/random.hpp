#pragma once
// Deterministic random sources for tests: a seeded stream, or fixed bytes
// handed out in order (running dry is a test bug and aborts).

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/random.hpp"

namespace kestrune::platform::sim {

class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mu_;
  std::uint64_t state_;
};

class ScriptedRandom : public RandomSource {
 public:
  void push(std::vector<std::uint8_t> bytes);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mu_;
  std::deque<std::uint8_t> pending_;
};

}  // namespace kestrune::platform::sim
