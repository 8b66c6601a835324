#include <gtest/gtest.h>

#include <vector>

#include "kestrune-core/service/media/retransmit.hpp"

namespace kestrune::core::service::media {
namespace {

Bytes packet_of(std::uint16_t seq) { return Bytes{static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)}; }

std::vector<std::uint16_t> seqs(const std::vector<std::shared_ptr<const Bytes>>& found) {
  std::vector<std::uint16_t> out;
  for (const auto& p : found) out.push_back(static_cast<std::uint16_t>((*p)[0] << 8 | (*p)[1]));
  return out;
}

TEST(RetransmitBuffer, InsertDropsTheOldestAtTheLimit) {
  RetransmitBuffer buf(kRetransmitLimit);
  const auto first = buf.insert(0, packet_of(0));
  EXPECT_EQ(*first, packet_of(0));
  for (std::uint16_t i = 1; i < 1024; ++i) buf.insert(i, packet_of(i));
  const std::uint16_t zero[] = {0};
  EXPECT_EQ(seqs(buf.lookup(zero)), std::vector<std::uint16_t>{0});
  buf.insert(1024, packet_of(1024));  // the 1025th
  EXPECT_EQ(buf.size(), 1024u);
  EXPECT_TRUE(buf.lookup(zero).empty());
  EXPECT_EQ(RetransmitBuffer(0).limit(), 1u);
}

// At the limit the oldest's buffer comes back for reuse, unless someone
// still holds the oldest: then it stays as it was.
TEST(RetransmitBuffer, TheOldestBufferComesBackOnlyWhenNoOneHoldsIt) {
  RetransmitBuffer buf(2);
  const Bytes* first_storage = nullptr;
  {
    auto first = buf.insert(1, Bytes(1200, 1));
    first_storage = first.get();
  }
  const auto held = buf.insert(2, Bytes(1200, 2));
  Bytes spare;
  const auto third = buf.insert(3, Bytes(1200, 3), &spare);  // 1 goes, held by no one
  EXPECT_EQ(spare, Bytes(1200, 1));
  EXPECT_EQ(third.get(), first_storage);  // the place is reused
  EXPECT_EQ(*third, Bytes(1200, 3));
  Bytes none;
  const auto fourth = buf.insert(4, Bytes(1200, 4), &none);  // 2 goes, still held
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(*held, Bytes(1200, 2));
  EXPECT_EQ(*fourth, Bytes(1200, 4));
  const std::uint16_t asked[] = {4, 3};
  const auto found = buf.lookup(asked);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(*found[0], Bytes(1200, 3));
  EXPECT_EQ(*found[1], Bytes(1200, 4));
}

// A packet still held when its place is reused is kept aside; once its
// holders let go, its buffer serves a later place without a new one, and
// the bytes it held go back as the spare.
TEST(RetransmitBuffer, AHeldPacketServesAgainOnceLetGo) {
  RetransmitBuffer buf(2, 2);
  auto one = buf.insert(1, Bytes(1200, 1));
  const Bytes* one_storage = one.get();
  buf.insert(2, Bytes(1200, 2));
  Bytes spare;
  const auto three = buf.insert(3, Bytes(1200, 3), &spare);  // 1 goes while held
  EXPECT_TRUE(spare.empty());
  EXPECT_EQ(buf.lent(), 1u);
  EXPECT_EQ(*one, Bytes(1200, 1));  // the holder's bytes are untouched
  EXPECT_NE(three.get(), one_storage);
  one.reset();
  auto four = buf.insert(4, Bytes(1200, 4), &spare);  // 2 goes, held by no one
  EXPECT_EQ(spare, Bytes(1200, 2));
  auto five = buf.insert(5, Bytes(1200, 5), &spare);  // 3 goes, still held: 1 is free again
  EXPECT_EQ(five.get(), one_storage);
  EXPECT_EQ(spare, Bytes(1200, 1));
  EXPECT_EQ(*three, Bytes(1200, 3));
  EXPECT_EQ(buf.lent(), 1u);
  const std::uint16_t asked[] = {4, 5};
  const auto found = buf.lookup(asked);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(*found[0], Bytes(1200, 4));
  EXPECT_EQ(*found[1], Bytes(1200, 5));
}

// With every kept packet still held, the oldest is left to its holders:
// the store never keeps more than it was told.
TEST(RetransmitBuffer, KeptPacketsStayWithinTheirLimit) {
  RetransmitBuffer buf(1, 2);
  std::vector<std::shared_ptr<const Bytes>> held;
  for (std::uint16_t i = 0; i < 6; ++i) {
    held.push_back(buf.insert(i, Bytes(1200, static_cast<std::uint8_t>(i))));
    EXPECT_LE(buf.lent(), 2u);
  }
  for (std::uint16_t i = 0; i < 6; ++i) EXPECT_EQ(*held[i], Bytes(1200, static_cast<std::uint8_t>(i)));
}

TEST(RetransmitBuffer, LookupTakesLimitDistinctNumbersAndYieldsOldestFirst) {
  struct Case {
    std::size_t limit;
    std::vector<std::uint16_t> stored, requested, found;
  };
  const Case cases[] = {
      {8, {1, 2, 3, 4}, {4, 2, 9}, {2, 4}},              // stored order, absent ones skipped
      {8, {1, 2, 3, 4}, {3, 3, 3}, {3}},                 // duplicates asked once
      {3, {1, 2, 3}, {3, 3, 2, 2, 1}, {1, 2, 3}},        // duplicates do not use up the limit
      {2, {1, 2, 3}, {1, 2, 3}, {2}},                    // limit 2: 1 evicted, only 1 and 2 asked
      {4, {1, 2, 3, 4}, {5, 6, 7, 8, 1}, {}},            // four distinct taken before 1
      {4, {7, 7, 8}, {7}, {7, 7}},                       // both copies stored under one number
      {3, {1, 2, 3, 4, 5, 6, 7}, {7, 5, 6, 4}, {5, 6, 7}},  // wrapped round the limit: still oldest first
  };
  for (const auto& c : cases) {
    RetransmitBuffer buf(c.limit);
    for (auto s : c.stored) buf.insert(s, packet_of(s));
    EXPECT_EQ(seqs(buf.lookup(c.requested)), c.found);
    // The scratch set is clean for the next lookup.
    EXPECT_TRUE(buf.lookup(std::vector<std::uint16_t>{}).empty());
  }
}

}  // namespace
}  // namespace kestrune::core::service::media
