// The transfer routing table: which inbound transfers a pull asked for,
// over which session, and what late file messages of ended parts find.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include "app/clipboard/xfer.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::clipboard::xfer {
namespace {

namespace log = core::log;
namespace wire = core::service::wire;
using namespace std::chrono_literals;
using State = TransferTable::State;

// A session's outgoing queue: open while its receiving end and a sender live.
struct XferTestSession {
  file_send::SessionSender tx;
  core::runtime::Receiver<wire::DataMsg> rx;
};
XferTestSession xfer_test_session() {
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(8);
  return {std::move(tx), std::move(rx)};
}

// What the pull's receive gives: outer empty while nothing arrived yet,
// inner empty when the channel closed without an outcome.
std::optional<std::optional<PartOutcome>> xfer_test_outcome(OutcomeReceiver& rx) {
  // A private io_context runs the receive for up to 100 ms and returns sooner if the coroutine
  // finishes. If nothing came, the suspended coroutine is destroyed with the context and the outer
  // optional stays empty; the same receiver can then be asked again later.
  boost::asio::io_context io;
  std::optional<std::optional<PartOutcome>> got;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await rx.receive(); }, boost::asio::detached);
  io.run_for(100ms);
  return got;
}

class XferTable : public ::testing::Test {
 protected:
  // Declared before the table, which is built on it and reads the time that tests advance.
  platform::sim::ManualClock clock;
  TransferTable table{clock};
  XferTestSession session_queue = xfer_test_session();
  XferTestSession other_queue = xfer_test_session();
  // These refer into the queues above, which therefore have to be declared first and outlive them.
  const file_send::SessionSender& session = session_queue.tx;
  const file_send::SessionSender& other = other_queue.tx;

  // Both the expected size and the limit are 5. The caller must keep the returned guard, because
  // dropping it ends the entry.
  TransferGuard reg(std::uint32_t id, const file_send::SessionSender& on) {
    return table.register_transfer(on, id, "/pulls/clip-00000001", "a.txt", 5, 5);
  }
};

TEST_F(XferTable, AnIdNeverRegisteredIsAnOrdinaryFile) {
  EXPECT_FALSE(table.owns_transfer(41, 0));
  EXPECT_EQ(table.deliver_part(session, 41).kind, DeliveryKind::NotMine);
  EXPECT_EQ(table.state_of(41), State::Missing) << "looking creates nothing";
}

TEST_F(XferTable, APartIsTakenOnceOnItsOwnSessionWithProgress) {
  auto guard = reg(7, session);
  EXPECT_EQ(guard.progress->last_activity.load(), 0u);
  const auto before = activity_now_ms();
  // This is more than a query: it also stamps the time of the last activity and updates the
  // received count, which a pull can watch through its guard.
  EXPECT_TRUE(table.owns_transfer(7, 0));
  EXPECT_GE(guard.progress->last_activity.load(), before);
  // Zero is the starting value, so a stamp must be at least 1 to be told apart from no activity at
  // all.
  EXPECT_GE(guard.progress->last_activity.load(), 1u);
  EXPECT_TRUE(table.owns_transfer(7, 3));
  EXPECT_EQ(guard.progress->received.load(), 3u);

  auto d = table.deliver_part(session, 7);
  ASSERT_EQ(d.kind, DeliveryKind::Taken);
  ASSERT_TRUE(d.entry.has_value());
  EXPECT_EQ(d.entry->name, "a.txt");
  EXPECT_EQ(d.entry->folder, "/pulls/clip-00000001");
  EXPECT_EQ(d.entry->expected_size, 5u);
  EXPECT_EQ(d.entry->limit, 5u);
  EXPECT_EQ(d.entry->progress, guard.progress);
  // The finisher's outcome reaches the pull.
  EXPECT_TRUE(d.entry->done.send(PartOutcome(std::filesystem::path("/pulls/clip-00000001/a.txt"))));
  auto got = xfer_test_outcome(guard.done);
  ASSERT_TRUE(got && *got && (*got)->ok());
  // Three steps of unwrapping: the outer optional says something arrived, the inner one that it
  // was an outcome, and the last yields the path from the result.
  EXPECT_EQ(***got, "/pulls/clip-00000001/a.txt");

  // Taking the part moves the entry out but leaves the id marked as ended. The second FileEnd of a
  // send is thereby recognised and discarded instead of being treated as an ordinary file.
  EXPECT_EQ(table.deliver_part(session, 7).kind, DeliveryKind::Ended) << "a second delivery";
  EXPECT_TRUE(table.owns_transfer(7, 99)) << "an ended part is still ours";
  EXPECT_EQ(guard.progress->received.load(), 3u) << "and nothing changes";
}

TEST_F(XferTable, APartOnAnotherSessionIsNotGivenToThePull) {
  auto guard = reg(9, session);
  log::CaptureSink cap;
  // No session is passed here, so progress is counted without checking where the message came
  // from; the session is compared when the part is delivered.
  EXPECT_TRUE(table.owns_transfer(9, 2));
  EXPECT_EQ(guard.progress->received.load(), 2u);
  EXPECT_EQ(table.deliver_part(other, 9).kind, DeliveryKind::NotMine);
  auto rec = cap.find(log::Level::Warn, kLogTarget, "clipboard: a transfer from another session, ignored");
  ASSERT_TRUE(rec.has_value()) << cap.dump();
  EXPECT_EQ(rec->field("xfer"), "9");
  EXPECT_TRUE(rec->outside);
  EXPECT_EQ(table.state_of(9), State::Live) << "the entry waits for its own session";
  EXPECT_EQ(table.deliver_part(session, 9).kind, DeliveryKind::Taken);
}

TEST_F(XferTable, LateFileEndsOfADroppedAttempt) {
  {
    auto guard = reg(11, session);
  }  // timed out: the guard goes
  EXPECT_EQ(table.state_of(11), State::Ended);
  // This stops at 599,999 ms after the guard went, where the id is still remembered. The next
  // millisecond reaches exactly 600,000 and the id is forgotten, so the bound itself already
  // counts as expired.
  clock.advance(600s - 1ms);
  EXPECT_EQ(table.deliver_part(session, 11).kind, DeliveryKind::Ended) << "discarded, no ordinary file";
  clock.advance(1ms);
  EXPECT_EQ(table.deliver_part(session, 11).kind, DeliveryKind::NotMine) << "600 s later it is forgotten";
  EXPECT_EQ(table.state_of(11), State::Missing);
  // Ending an unknown or ended id changes nothing.
  table.end(11);
  EXPECT_EQ(table.state_of(11), State::Missing);
}

TEST_F(XferTable, DroppingTheGuardEndsTheEntryThenClosesTheChannel) {
  // Lives outside the block so that the finisher's sender outlasts the guard, as when a file is
  // completed after its pull has given up.
  std::optional<OutcomeSender> kept;
  {
    auto guard = reg(12, session);
    auto d = table.deliver_part(session, 12);
    ASSERT_EQ(d.kind, DeliveryKind::Taken);
    kept = std::move(d.entry->done);
  }
  EXPECT_FALSE(kept->send(PartOutcome(Err(std::string("late"))))) << "the pull is gone";
  EXPECT_TRUE(kept->receiver_gone());
}

TEST_F(XferTable, AReplacementClosesTheOlderPullsChannel) {
  auto first = reg(13, session);
  EXPECT_FALSE(xfer_test_outcome(first.done).has_value()) << "still waiting";
  // Registering the same id on the same session replaces the waiting entry. The older entry's
  // sender goes with it, which is what closes the first pull's channel.
  auto second = reg(13, session);
  auto got = xfer_test_outcome(first.done);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value()) << "closed without an outcome";
  EXPECT_EQ(table.deliver_part(session, 13).kind, DeliveryKind::Taken) << "the new attempt gets it";

  // The older attempt's guard going while the newer one waits leaves the newer alone.
  std::optional<TransferGuard> older(reg(15, session));
  auto newer = reg(15, session);
  // A guard may end just the registration it was made for. If it went by the id alone, this reset
  // would end the newer pull's entry.
  older.reset();
  EXPECT_EQ(table.state_of(15), State::Live);
  EXPECT_EQ(table.deliver_part(session, 15).kind, DeliveryKind::Taken);
}

TEST_F(XferTable, LiveEntriesWhoseSessionIsGoneArePurged) {
  auto gone = xfer_test_session();
  auto guard = reg(14, gone.tx);
  // The receiving end in gone is still alive, so the missing sender alone makes the session count
  // as gone. The table's own record of the session must therefore not keep it open.
  gone.tx = {};  // the session's last sender goes
  // owns neither purges nor creates: it still answers for the entry.
  EXPECT_TRUE(table.owns_transfer(14, 1));
  EXPECT_EQ(table.deliver_part(session, 14).kind, DeliveryKind::NotMine);
  // A purged entry is removed outright, unlike a dropped guard, which leaves the id in the ended
  // state for 600 s.
  EXPECT_EQ(table.state_of(14), State::Missing);
  auto got = xfer_test_outcome(guard.done);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(XferTable, ManyPullsAndReceiversAtOnce) {
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 1; i <= 500; ++i) {
        // Thread 0 uses ids 1 to 500, thread 1 uses 1001 to 1500, and so on up to 3500. No id is
        // shared, so the threads compete for the table and not for an entry.
        const std::uint32_t id = t * 1000 + i;
        auto guard = reg(id, session);
        EXPECT_TRUE(table.owns_transfer(id, i));
        EXPECT_EQ(table.deliver_part(session, id).kind, DeliveryKind::Taken);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The manual clock has not moved, so even the first id is still remembered as ended.
  EXPECT_EQ(table.state_of(1), State::Ended);
}

TEST(XferIds, ZeroIsNeverDrawn) {
  struct Fixed : platform::RandomSource {
    std::deque<std::uint64_t> values;
    void fill(std::span<std::uint8_t> out) override {
      const auto v = values.front();
      values.pop_front();
      // Lays the value out lowest byte first and repeats it every 8 bytes, so a request for 4
      // bytes gets the low half of the value.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
    }
  } rng;
  // The first three values have all-zero low 32 bits and must be drawn again, even though two of
  // them are not zero as a whole. The fourth has 5 in its low half, which becomes the id.
  rng.values = {0, 0x1'0000'0000ULL, 0xFFFF'FFFF'0000'0000ULL, 0x2'0000'0005ULL};
  EXPECT_EQ(random_transfer_id(rng), 5u);
  for (int i = 0; i < 10000; ++i) ASSERT_NE(random_transfer_id(), 0u);
}

TEST(XferIds, TheProcessTableIsOneTable) {
  auto queue = xfer_test_session();
  const auto& session = queue.tx;
  // The process-wide table is shared by whatever else runs in this program, so a random id is used
  // to keep clear of other entries.
  const auto id = random_transfer_id();
  auto guard = register_transfer(session, id, "/x", "y", std::nullopt, 10);
  EXPECT_TRUE(owns_transfer(id, 0));
  // The entry was made through the free function and is looked up through table(), which shows
  // that both reach the same object.
  EXPECT_EQ(table().state_of(id), TransferTable::State::Live);
  auto d = deliver_part(session, id);
  ASSERT_EQ(d.kind, DeliveryKind::Taken);
  // The size was registered as unknown, and that must stay distinct from a size of 0.
  EXPECT_FALSE(d.entry->expected_size.has_value());
}

}  // namespace
}  // namespace kestrune::app::clipboard::xfer
