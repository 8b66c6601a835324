#include "kestrune-core/forward/byte_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>

namespace kestrune::core::forward {
namespace {

Bytes counting(std::size_t n, std::uint8_t& next) {
  Bytes b(n);
  for (auto& v : b) v = next++;
  return b;
}

// Random appends of both kinds and random takes, against a plain deque.
TEST(ByteQueue, KeepsOrderThroughRandomAppendsAndTakes) {
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1191}}) {
    SCOPED_TRACE(chunk);
    ByteQueue q(chunk);
    std::deque<std::uint8_t> model;
    std::mt19937 rng(static_cast<unsigned>(chunk));
    std::uint8_t next = 0;
    for (int step = 0; step < 4000; ++step) {
      const int what = std::uniform_int_distribution<int>(0, 3)(rng);
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 3 * chunk + 5)(rng);
      if (what == 0) {
        const Bytes b = counting(n, next);
        q.append(ByteView(b));
        model.insert(model.end(), b.begin(), b.end());
      } else if (what == 1) {
        Bytes b = counting(n, next);
        model.insert(model.end(), b.begin(), b.end());
        q.append(std::move(b));
      } else if (what == 2) {
        const Bytes got = q.take(n);
        const std::size_t k = std::min(n, model.size());
        ASSERT_EQ(got, Bytes(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k))) << step;
        model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(k));
      } else if (step % 50 == 0) {
        ASSERT_EQ(q.take_all(), Bytes(model.begin(), model.end())) << step;
        model.clear();
      }
      ASSERT_EQ(q.size(), model.size()) << step;
      ASSERT_EQ(q.empty(), model.empty()) << step;
    }
  }
}

TEST(ByteQueue, EmptyPiecesAndTakesChangeNothing) {
  ByteQueue q(4);
  q.append(ByteView{});
  q.append(Bytes{});
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.take(10).empty());
  EXPECT_TRUE(q.take_all().empty());
  q.append(Bytes{1, 2, 3});
  EXPECT_TRUE(q.take(0).empty());
  EXPECT_EQ(q.take_all(), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace kestrune::core::forward
