/*
 * Drives ReplayWindow with series of numbers and checks which ones accept takes. The window covers
 * 1024 numbers, from the highest taken down to 1023 below it: an unseen number in that range or
 * above it is taken, a repeated or older one refused. A table covers the single-threaded cases,
 * and a second test offers the same numbers from several threads to one shared window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "kestrune-core/crypto/replay_window.hpp"

namespace kestrune::core::crypto {
namespace {

struct Step {
  std::uint64_t seq;
  bool accepted;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Both ends are included, so run_of(1020, 1023) gives four steps, each expected to be taken.
std::vector<Step> run_of(std::uint64_t from, std::uint64_t to) {
  std::vector<Step> s;
  for (std::uint64_t n = from; n <= to; ++n) s.push_back({n, true});
  return s;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ReplayWindow, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The edge is tested from both sides: after 2000, 977 is 1023 behind and taken, while 976 is
  // 1024 behind and refused although never seen.
  const std::vector<Case> cases = {
      {"any first number, then a duplicate", {{5000, true}, {5000, false}, {5001, true}}},
      {"oldest number still inside", {{2000, true}, {977, true}, {977, false}, {976, false}}},
      {"out of order inside the window", {{100, true}, {90, true}, {95, true}, {90, false}, {100, false}}},
      // 1028 sits on position 4: positions 6..1023 and 0..4 are cleared, 5 keeps its bit.
      {"jump of 1023 across the ring end",
       run_of(0, 5) + std::vector<Step>{{1028, true}, {5, false}, {4, false}, {6, true},
                                        {1027, true}, {1028, false}}},
      {"jump of 1024 clears everything", {{10, true}, {1034, true}, {10, false}, {11, true}}},
      {"jump far beyond the window", {{3, true}, {1'000'000, true}, {3, false}, {999'000, true}}},
      {"run over the ring boundary",
       run_of(1020, 1023) + std::vector<Step>{{1030, true}, {1022, false}, {1025, true},
                                              {1024, true}, {7, true}, {6, false}}},
      {"top of the number space", {{kMax - 1, true}, {kMax, true}, {kMax - 1, false}, {kMax - 1023, true}}},
  };
  for (const auto& c : cases) {
    // Each case needs its own window, because a step's verdict depends on the numbers taken before
    // it.
    ReplayWindow w;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.accept(c.steps[i].seq), c.steps[i].accepted)
          << c.name << ", step " << i << ", seq " << c.steps[i].seq;
    }
  }
}

// Every number offered by several threads at once is taken exactly once.
TEST(ReplayWindow, ConcurrentDecisionsAreAtomic) {
  ReplayWindow w;
  constexpr int kThreads = 4;
  constexpr std::uint64_t kCount = 20000;
  std::atomic<std::uint64_t> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::uint64_t mine = 0;
      for (std::uint64_t n = 0; n < kCount; ++n) mine += w.accept(n) ? 1 : 0;
      accepted += mine;
    });
  }
  for (auto& t : threads) t.join();
  // Threads offer numbers in order, so whoever offers a number first finds it
  // new; the others see it taken or too old.
  EXPECT_EQ(accepted.load(), kCount);
  // These are the newest 1024 numbers, 18976 to 19999, all still inside the window, so each
  // refusal comes from the number being recorded and not from its age.
  for (std::uint64_t n = kCount - 1024; n < kCount; ++n) EXPECT_FALSE(w.accept(n)) << n;
}

}  // namespace
}  // namespace kestrune::core::crypto
