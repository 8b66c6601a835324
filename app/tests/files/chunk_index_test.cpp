// The run-length chunk index answers every question as a plain map from
// index to (offset, length) would, while arrival in order stays one run.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "app/files/chunk_index.hpp"

namespace kestrune::app::files {
namespace {

using Plain = std::map<std::uint32_t, ChunkPlace>;

// The limit is exclusive and the list stops at max entries. The counter is 64 bits wide so that it
// can step past the highest 32-bit index instead of wrapping to 0.
std::vector<std::uint32_t> plain_missing(const Plain& m, std::uint64_t from, std::uint64_t limit, std::size_t max) {
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = from; i < limit && out.size() < max; ++i) {
    if (!m.contains(static_cast<std::uint32_t>(i))) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::uint32_t plain_first_missing(const Plain& m, std::uint32_t from) {
  // Counting in 64 bits lets the loop end after 0xffffffff. The answer is then clamped to
  // 0xffffffff, so that value may name an index that is present.
  std::uint64_t at = from;
  while (at <= 0xffffffffULL && m.contains(static_cast<std::uint32_t>(at))) ++at;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(at, 0xffffffffULL));
}

// The walk a finish makes, chunk by chunk.
std::vector<std::pair<std::uint32_t, ChunkPlace>> walk(const ChunkIndex& index) {
  std::vector<std::pair<std::uint32_t, ChunkPlace>> out;
  index.for_each_run([&](const ChunkRun& run) {
    for (std::uint32_t k = 0; k < run.count; ++k) {
      // A run keeps one offset and one length, so a chunk's place is worked out from its position:
      // in a run with first 3, offset 80 and length 10, chunk 5 has k = 2 and lies at 100.
      out.emplace_back(run.first + k, ChunkPlace{run.offset + std::uint64_t{k} * run.length, run.length});
    }
  });
  return out;
}

// The ASSERT checks leave only this helper, so the calling test goes on after they fail. Callers
// insert indexes below span, which makes span and span + 1 lookups that must find nothing.
void expect_same(const ChunkIndex& index, const Plain& plain, std::uint32_t span) {
  ASSERT_EQ(index.size(), plain.size());
  if (plain.empty()) {
    EXPECT_FALSE(index.highest().has_value());
  } else {
    EXPECT_EQ(index.highest(), plain.rbegin()->first);
  }
  for (std::uint32_t i = 0; i <= span + 1; ++i) {
    const auto it = plain.find(i);
    ASSERT_EQ(index.find(i), it == plain.end() ? std::nullopt : std::optional<ChunkPlace>(it->second)) << i;
  }
  for (std::uint32_t from : {0u, 1u, span / 3, span / 2, span}) {
    EXPECT_EQ(index.first_missing_from(from), plain_first_missing(plain, from)) << from;
    // A max of 3 cuts off longer lists, while 900 exceeds every span used here and so never does.
    for (std::size_t max : {std::size_t{3}, std::size_t{128}, std::size_t{900}}) {
      EXPECT_EQ(index.missing(from, span, max), plain_missing(plain, from, span, max)) << from << " " << max;
    }
  }
  // The map iterates by ascending index, so this also requires the runs to come in that order.
  const std::vector<std::pair<std::uint32_t, ChunkPlace>> expected(plain.begin(), plain.end());
  EXPECT_EQ(walk(index), expected);
}

TEST(ChunkIndexTest, InOrderArrivalIsOneRunAndAShortLastChunkASecond) {
  ChunkIndex index;
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < 901'544; ++i, at += 1191) ASSERT_TRUE(index.insert(i, at, 1191));
  // Index and offset both continue the run, but the length differs, and a run has only one length.
  ASSERT_TRUE(index.insert(901'544, at, 5));
  EXPECT_EQ(index.run_count(), 2u);
  EXPECT_EQ(index.size(), 901'545u);
  EXPECT_EQ(index.highest(), 901'544u);
  EXPECT_EQ(index.find(901'543), (ChunkPlace{901'543ULL * 1191, 1191}));
  EXPECT_EQ(index.first_missing_from(0), 901'545u);
  // The index alone decides a repeat: offset 0 is not where chunk 7 lies (8337), yet the insert is
  // refused and nothing changes.
  EXPECT_FALSE(index.insert(7, 0, 1191));  // already there
  EXPECT_EQ(index.size(), 901'545u);
}

TEST(ChunkIndexTest, GapsFilledInOrderOfTheSpoolJoinRuns) {
  ChunkIndex index;
  // 0 1 2 _ 4: the resent 3 lands at the spool's end, a run of its own.
  for (std::uint32_t i : {0u, 1u, 2u, 4u}) ASSERT_TRUE(index.insert(i, i * 10ULL, 10));
  EXPECT_EQ(index.run_count(), 2u);
  // Neighbouring indexes are not enough to join: chunk 2 ends at byte 30 and chunk 4 starts at 40,
  // while this one covers 50 to 60.
  ASSERT_TRUE(index.insert(3, 50, 10));
  EXPECT_EQ(index.run_count(), 3u);
  // Written right before the run after it: joins that run from below.
  ChunkIndex backwards;
  ASSERT_TRUE(backwards.insert(5, 100, 10));
  ASSERT_TRUE(backwards.insert(4, 90, 10));
  ASSERT_TRUE(backwards.insert(6, 110, 10));
  ASSERT_TRUE(backwards.insert(3, 80, 10));
  EXPECT_EQ(backwards.run_count(), 1u);
  EXPECT_EQ(walk(backwards).front(), (std::pair<std::uint32_t, ChunkPlace>{3, {80, 10}}));
  // A chunk that bridges two runs makes one.
  ChunkIndex bridge;
  ASSERT_TRUE(bridge.insert(0, 0, 10));
  ASSERT_TRUE(bridge.insert(2, 20, 10));
  // Starts at byte 10 where chunk 0 ends, and ends at 20 where chunk 2 starts.
  ASSERT_TRUE(bridge.insert(1, 10, 10));
  EXPECT_EQ(bridge.run_count(), 1u);
}

TEST(ChunkIndexTest, EraseFromCutsRunsAndAnswersTheirBytes) {
  ChunkIndex index;
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(index.insert(i, i * 10ULL, 10));
  ASSERT_TRUE(index.insert(20, 500, 3));
  // The cut falls inside the run 0 to 9: chunks 6 to 9 give 40 bytes and chunk 20 gives 3.
  EXPECT_EQ(index.erase_from(6), 4 * 10 + 3u);
  EXPECT_EQ(index.size(), 6u);
  EXPECT_EQ(index.highest(), 5u);
  EXPECT_EQ(index.erase_from(100), 0u);
  EXPECT_EQ(index.erase_from(0), 60u);
  EXPECT_TRUE(index.empty());
}

TEST(ChunkIndexTest, TheHighestIndexesDoNotWrap) {
  ChunkIndex index;
  ASSERT_TRUE(index.insert(0xfffffffe, 0, 4));
  ASSERT_TRUE(index.insert(0xffffffff, 4, 4));
  EXPECT_EQ(index.run_count(), 1u);
  EXPECT_EQ(index.highest(), 0xffffffffu);
  // Both top indexes are present, so the next one would not fit in 32 bits and the answer stays at
  // the maximum.
  EXPECT_EQ(index.first_missing_from(0xfffffffe), 0xffffffffu);
  // The exclusive limit leaves 15 indexes, 0xfffffff0 to 0xfffffffe, of which the last is present.
  EXPECT_EQ(index.missing(0xfffffff0, 0xffffffffULL, 100).size(), 14u);
}

TEST(ChunkIndexTest, SeededPermutationsWithRepeatsAndGapsAnswerAsAPlainMap) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::uint32_t span = 50 + rng() % 400;
    const std::uint64_t len = 1 + rng() % 40;
    // Mostly in order, some swapped, some left out, some sent again.
    std::vector<std::uint32_t> order(span);
    for (std::uint32_t i = 0; i < span; ++i) order[i] = i;
    for (std::uint32_t k = 0; k < span / 4; ++k) std::swap(order[rng() % span], order[rng() % span]);
    if (seed % 3 == 0) std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::uint32_t> sent;
    for (auto i : order) {
      if (rng() % 7 == 0) continue;
      sent.push_back(i);
      // The extra pick may be an index that was left out or is still to come, so it is not always
      // a repeat.
      if (rng() % 9 == 0) sent.push_back(order[rng() % span]);
    }
    ChunkIndex index;
    Plain plain;
    std::uint64_t spool_end = 0;
    for (std::size_t n = 0; n < sent.size(); ++n) {
      const auto i = sent[n];
      // The last index is shorter, like a file's tail.
      const auto l = i == span - 1 ? 1 : len;
      // Asked of the map before it changes, as the insert below must agree with it.
      const bool fresh = !plain.contains(i);
      ASSERT_EQ(index.insert(i, spool_end, l), fresh);
      if (fresh) {
        plain[i] = ChunkPlace{spool_end, l};
        // Only a fresh chunk takes up spool space, so a refused one leaves the next offset as it
        // was.
        spool_end += l;
      }
      if (n % 37 == 0) expect_same(index, plain, span);
    }
    expect_same(index, plain, span);
    if (seed % 2 == 0) {
      const std::uint32_t cut = rng() % span;
      std::uint64_t removed = 0;
      // The length is added in the loop body, before the step erases the entry and moves to the
      // next.
      for (auto it = plain.lower_bound(cut); it != plain.end(); it = plain.erase(it)) removed += it->second.length;
      EXPECT_EQ(index.erase_from(cut), removed);
      expect_same(index, plain, span);
    }
  }
}

}  // namespace
}  // namespace kestrune::app::files
