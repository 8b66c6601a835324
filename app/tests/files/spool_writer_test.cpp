// The writer threads behind the table: a full queue drops chunks instead of
// waiting, the process-wide queue memory does the same, cancelled transfers
// leave no spool, a failing thread reaches its joiner, and every counter
// comes back to zero.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "files/inbound_support.hpp"

namespace kestrune::app::files {
namespace {

using namespace testing;

template <class T>
bool is(const ChunkOutcome& o) {
  return std::holds_alternative<T>(o);
}

class SpoolWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(wait_until(counters_at_rest)) << "writer threads still hold the budget"; }
  ReceiveHome home_;
};

TEST_F(SpoolWriterTest, AHeldWriterDropsThe257thChunkAndTakesItAfterRelease) {
  WriterGate gate;
  auto table = home_.table(gate.hook());
  for (std::uint32_t i = 0; i < kWriterQueueBuffers; ++i) {
    home_.clock.advance(1ms);
    const auto out = receive_chunk(table, 1, i, chunk_bytes(i, 100));
    ASSERT_TRUE(is<Ack>(out) || is<NoAck>(out)) << i;
  }
  ASSERT_TRUE(gate.wait_for_writer());
  const auto before = table.transfers.at(1).last_activity;
  home_.clock.advance(1ms);
  EXPECT_TRUE(is<Dropped>(receive_chunk(table, 1, 256, chunk_bytes(256, 100))));
  auto& x = table.transfers.at(1);
  EXPECT_EQ(x.chunks.size(), kWriterQueueBuffers);
  EXPECT_FALSE(x.chunks.contains(256));
  EXPECT_EQ(x.stored, 256u * 100);
  EXPECT_GT(x.last_activity, before);
  EXPECT_EQ(inbound_counters().chunks.load(), kWriterQueueBuffers);

  gate.open();
  ASSERT_TRUE(wait_until([] { return inbound_counters().queued.load() == 0; }));
  home_.clock.advance(30ms);
  EXPECT_TRUE(is<Ack>(receive_chunk(table, 1, 256, chunk_bytes(256, 100))));
  EXPECT_EQ(x.chunks.size(), kWriterQueueBuffers + 1);

  // The spool holds the chunks in arrival order.
  ASSERT_TRUE(join_writer(x).ok());
  ASSERT_TRUE(x.spool.has_value());
  std::ifstream in(x.spool->path(), std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(all.size(), 257u * 100);
  const auto last = chunk_bytes(256, 100);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), reinterpret_cast<const std::uint8_t*>(all.data()) + 256 * 100));
  EXPECT_EQ(inbound_counters().queued.load(), 0u);
}

TEST_F(SpoolWriterTest, QueuedBuffersPastEightMebibytesAreDropped) {
  WriterGate gate;
  auto table = home_.table(gate.hook());
  constexpr std::size_t kBig = 64 * 1024;
  const std::size_t fit = kMaxQueuedBytes / kBig;  // 128, well below the queue's 256 buffers
  for (std::uint32_t i = 0; i < fit; ++i) ASSERT_FALSE(is<Dropped>(receive_chunk(table, 1, i, ChunkBuffer(kBig, 1))));
  EXPECT_EQ(inbound_counters().queued.load(), kMaxQueuedBytes);
  EXPECT_TRUE(is<Dropped>(receive_chunk(table, 1, fit, ChunkBuffer(kBig, 1))));
  // Another transfer of the same process meets the same limit.
  EXPECT_TRUE(is<Dropped>(receive_chunk(table, 2, 0, ChunkBuffer(kBig, 1))));
  InboundTransfer other;
  auto refused = write_chunk(other, 0, ChunkBuffer(10, 1), table.spool);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().would_block());
  EXPECT_EQ(refused.error().message, kQueueFull);
  EXPECT_EQ(inbound_counters().queued.load(), kMaxQueuedBytes);
  gate.open();
  ASSERT_TRUE(wait_until([] { return inbound_counters().queued.load() == 0; }));
}

TEST_F(SpoolWriterTest, TheWriterIsAFileSpoolThreadWithItsOwnStack) {
  std::string name;
  std::size_t stack = 0;
  auto table = home_.table([&] {
    if (!name.empty()) return;
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(is<Ack>(receive_chunk(table, 1, 0, bytes_of("x"))));
  auto& x = table.transfers.at(1);
  ASSERT_TRUE(join_writer(x).ok());
  EXPECT_EQ(name, kWriterThreadName);
  EXPECT_GE(stack, kWriterStackBytes);
  EXPECT_LT(stack, std::size_t{8} << 20);  // not the default stack

  // Its spool: "receive-<16 hex>.part" in the transfer folder, for its owner only.
  ASSERT_TRUE(x.spool.has_value());
  EXPECT_EQ(x.spool->path().parent_path(), home_.transfer_dir());
  EXPECT_TRUE(std::regex_match(x.spool->path().filename().string(), std::regex("receive-[0-9a-f]{16}\\.part")));
  struct stat st {};
  ASSERT_EQ(::lstat(x.spool->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(home_.transfer_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A finalized transfer takes no more chunks.
  auto late = write_chunk(x, 5, bytes_of("y"), table.spool);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, kSpoolFinalized);
  // Letting go of the transfer deletes the spool.
  const auto path = x.spool->path();
  table.transfers.clear();
  EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(SpoolWriterTest, LettingGoOfATransferNeverWaitsAndLeavesNoSpool) {
  WriterGate gate;
  auto table = home_.table(gate.hook());
  for (std::uint32_t id = 1; id <= 3; ++id) {
    for (std::uint32_t i = 0; i < 20; ++i) ASSERT_FALSE(is<Dropped>(receive_chunk(table, id, i, chunk_bytes(i, 5000))));
  }
  ASSERT_TRUE(gate.wait_for_writer());
  // The writers are held, yet letting go returns at once.
  table.transfers.clear();
  gate.open();
  ASSERT_TRUE(wait_until(counters_at_rest));
  EXPECT_TRUE(home_.spools().empty());

  // A writer that had written part of its spool deletes it on cancel too.
  auto open_table = home_.table();
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_FALSE(is<Dropped>(receive_chunk(open_table, 9, i, chunk_bytes(i, 5000))));
  ASSERT_TRUE(wait_until([&] { return !home_.spools().empty(); }));
  open_table.transfers.clear();
  ASSERT_TRUE(wait_until([&] { return home_.spools().empty(); }));
}

TEST_F(SpoolWriterTest, TheJoinerLearnsHowTheWriterEnded) {
  // A thread body that throws reaches the joiner as a failed thread. It
  // throws after its first buffer, so that buffer is surely queued.
  std::atomic<int> takes{0};
  auto throwing = home_.table([&] {
    if (takes++ > 0) throw std::runtime_error("boom");
  });
  ASSERT_TRUE(is<Ack>(receive_chunk(throwing, 1, 0, bytes_of("x"))));
  auto joined = join_writer(throwing.transfers.at(1));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message, kWriterPanicked);

  // A spool that cannot be made is the thread's error, and the table hears
  // of it as a failed writer once the queue is closed.
  ReceiveHome broken(home_.root / "broken");
  stdfs::create_directories(broken.root);
  { std::ofstream(broken.root / "data") << "a file where the data folder goes"; }
  auto table = broken.table();
  ASSERT_TRUE(is<Ack>(receive_chunk(table, 1, 0, bytes_of("x"))));
  std::uint32_t next = 1;
  ASSERT_TRUE(wait_until([&] {
    broken.clock.advance(30ms);
    return is<Failed>(receive_chunk(table, 1, next++, bytes_of("y")));
  }));
  EXPECT_FALSE(table.transfers.contains(1));

  auto again = broken.table();
  ASSERT_TRUE(is<Ack>(receive_chunk(again, 1, 0, bytes_of("x"))));
  auto failed = join_writer(again.transfers.at(1));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_FALSE(again.transfers.at(1).spool.has_value());
}

// A burst bigger than the queue must not be dropped just because the writer
// was slow to wake: once it takes, it takes everything, and the queue is free.
TEST(ChunkQueue, ATakeEmptiesTheQueueAndKeepsTheOrder) {
  auto [tx, rx] = make_chunk_queue(4);
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_EQ(tx.try_put(ChunkBuffer(1, i)), QueuePut::Accepted);
  EXPECT_EQ(tx.try_put(ChunkBuffer(1, 99)), QueuePut::Full);
  ASSERT_EQ(rx.take().value().at(0), 0);
  for (std::uint8_t i = 4; i < 8; ++i) ASSERT_EQ(tx.try_put(ChunkBuffer(1, i)), QueuePut::Accepted) << int(i);
  EXPECT_EQ(tx.try_put(ChunkBuffer(1, 99)), QueuePut::Full);
  tx.close();
  for (std::uint8_t i = 1; i < 8; ++i) ASSERT_EQ(rx.take().value().at(0), i);
  EXPECT_FALSE(rx.take().has_value());
}

}  // namespace
}  // namespace kestrune::app::files
