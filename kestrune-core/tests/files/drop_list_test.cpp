/*
 * Compares, byte for byte, the buffer that drop_files_list builds from a list of paths, and checks
 * how global_copy moves bytes into a block of simulated global memory. The expected buffers are a
 * fixed header followed by UTF-16 names, low byte first. The copy tests use the failure switches
 * and counters of SimGlobalMemory to see that blocks end up unlocked and that a failed copy leaves
 * none behind.
 */
#include "kestrune-core/files/drop_list.hpp"

#include <gtest/gtest.h>

#include "platform/sim/global_memory.hpp"

namespace kestrune::core::files {
namespace {

namespace fs = std::filesystem;
using Bytes8 = std::vector<std::uint8_t>;

// These 20 bytes are expected ahead of the names whatever the list holds, so header_then only
// needs the part that varies.
const Bytes8 kDropHeader = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};

Bytes8 header_then(std::initializer_list<std::uint8_t> names) {
  Bytes8 out = kDropHeader;
  out.insert(out.end(), names);
  return out;
}

TEST(DropList, HeaderThenWideNamesEachEndedThenOneMoreZero) {
  const std::vector<fs::path> two = {"/a.txt", "/b"};
  EXPECT_EQ(drop_files_list(two),
            header_then({'/', 0, 'a', 0, '.', 0, 't', 0, 'x', 0, 't', 0, 0, 0, '/', 0, 'b', 0, 0, 0, 0, 0}));
  // With no name to end, just the closing zero unit is left: two bytes after the header.
  EXPECT_EQ(drop_files_list({}), header_then({0, 0}));
}

TEST(DropList, NamesBeyondTheBasicPlaneAreSurrogatePairs) {
  // U+1F600 is D83D DE00; U+00E9 and U+20AC stay single units.
  const std::vector<fs::path> one = {"/\xF0\x9F\x98\x80\xC3\xA9\xE2\x82\xAC"};
  // 1F600 less 10000 is F600: its top ten bits, 3D, give D83D and its low ten, 200, give DE00.
  EXPECT_EQ(drop_files_list(one), header_then({'/', 0, 0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0x00, 0xAC, 0x20, 0, 0, 0, 0}));
}

TEST(DropList, InvalidPartsBecomeReplacementCharacters) {
  // A lone continuation byte and a truncated sequence: one U+FFFD each.
  const std::vector<fs::path> one = {"/x\x80y\xE2\x82"};
  EXPECT_EQ(drop_files_list(one), header_then({'/', 0, 'x', 0, 0xFD, 0xFF, 'y', 0, 0xFD, 0xFF, 0, 0, 0, 0}));
}

TEST(GlobalCopy, CopiesIntoAnUnlockedBlockOfExactlyTheLength) {
  platform::sim::SimGlobalMemory memory;
  const Bytes8 bytes = {1, 2, 3, 250};
  auto got = global_copy(memory, bytes);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(memory.contents(got.value()), (std::vector<unsigned char>{1, 2, 3, 250}));
  EXPECT_EQ(memory.lock_count(got.value()), 0);

  auto empty = global_copy(memory, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(memory.contents(empty.value()), std::vector<unsigned char>{});
  EXPECT_EQ(memory.live_blocks(), 2u);
  EXPECT_TRUE(memory.freed().empty());
}

TEST(GlobalCopy, AllocationAndLockFailuresAreWorded) {
  platform::sim::SimGlobalMemory memory;
  const Bytes8 bytes = {9, 9};
  memory.fail_allocation(true);
  auto got = global_copy(memory, bytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "GlobalAlloc failed");
  EXPECT_EQ(memory.live_blocks(), 0u);

  // Allocation has to work again, or the call would stop before it reaches the lock.
  memory.fail_allocation(false);
  memory.fail_lock(true);
  got = global_copy(memory, bytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "GlobalLock failed");
  // The block that could not be locked was freed.
  EXPECT_EQ(memory.live_blocks(), 0u);
  // Zero live blocks would also fit a call that allocated nothing; the freed count proves that a
  // block was taken and given back.
  EXPECT_EQ(memory.freed().size(), 1u);
}

}  // namespace
}  // namespace kestrune::core::files
