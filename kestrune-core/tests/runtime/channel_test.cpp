#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrune-core/runtime/broadcast.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/runtime/wait_slot.hpp"
#include "kestrune-core/runtime/watch.hpp"
#include "support.hpp"

namespace kestrune::core::runtime {
namespace {

using testing::settle;
using testing::start;
using Task = boost::asio::awaitable<void>;

TEST(Channel, TrySendOnFullDropsAndReports) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);  // 3 was dropped
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, UnboundedNeverFull) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
  EXPECT_EQ(rx.size(), 1000u);
}

TEST(Channel, CloseKeepsQueuedValuesThenEnds) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_channel<std::string>(4);
  ASSERT_EQ(tx.try_send("a"), TrySend::Sent);
  ASSERT_EQ(tx.try_send("b"), TrySend::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send("c"), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
  std::vector<std::optional<std::string>> got;
  start(ctx, [&]() -> Task {
    for (int i = 0; i < 3; ++i) got.push_back(co_await rx.receive());
    got.push_back(co_await rx.receive());
  });
  settle(ctx);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt, std::nullopt}));
}

TEST(Channel, LastSenderGoneEndsAfterDrain) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_unbounded_channel<int>();
  std::vector<std::optional<int>> got;
  start(ctx, [&, r = std::move(rx)]() mutable -> Task {
    for (;;) {
      auto v = co_await r.receive();
      got.push_back(v);
      if (!v) co_return;
    }
  });
  settle(ctx);
  {
    auto tx2 = tx;
    ASSERT_EQ(tx2.try_send(7), TrySend::Sent);
  }
  settle(ctx);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7}));  // one sender still there
  ASSERT_EQ(tx.try_send(8), TrySend::Sent);
  tx = Sender<int>();
  settle(ctx);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, 8, std::nullopt}));
}

TEST(Channel, BlockedSendersResumeInOrderAsRoomFrees) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::Sent);
  std::vector<int> sent;
  for (int i = 1; i <= 3; ++i) {
    start(ctx, [&, i, t = tx]() mutable -> Task {
      if (co_await t.send(i)) sent.push_back(i);
    });
    settle(ctx);
  }
  EXPECT_TRUE(sent.empty());
  // A try_send may not jump the queue of waiting senders.
  EXPECT_EQ(tx.try_send(99), TrySend::Full);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    got.push_back(*rx.try_receive());
    settle(ctx);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, StaleValuesAreTakenFromTheFrontAndTheirPlacesGoToWaitingSenders) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(3);
  for (int v : {1, 2, 10}) ASSERT_EQ(tx.try_send(v), TrySend::Sent);
  std::vector<int> sent;
  for (int i = 20; i <= 21; ++i) {
    start(ctx, [&, i, t = tx]() mutable -> Task {
      if (co_await t.send(i)) sent.push_back(i);
    });
    settle(ctx);
  }
  EXPECT_TRUE(sent.empty());
  // Stops at the first value that is not stale.
  EXPECT_EQ(rx.take_front_while([](int v) { return v < 5; }), (std::vector<int>{1, 2}));
  settle(ctx);
  EXPECT_EQ(sent, (std::vector<int>{20, 21}));
  EXPECT_TRUE(rx.take_front_while([](int v) { return v < 5; }).empty());
  EXPECT_EQ(rx.try_receive(), 10);
  EXPECT_EQ(rx.try_receive(), 20);
  EXPECT_EQ(rx.try_receive(), 21);
}

TEST(Channel, CloseFailsWaitingSenders) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::Sent);
  std::optional<bool> result;
  start(ctx, [&, t = tx]() mutable -> Task { result = co_await t.send(1); });
  settle(ctx);
  EXPECT_FALSE(result);
  rx = Receiver<int>();  // receiver gone closes the channel
  settle(ctx);
  EXPECT_EQ(result, false);
}

TEST(Channel, BlockingSendHoldsAPlainThreadWhileFullAndFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send_blocking(1));
  std::promise<bool> second;
  std::jthread t1([&, tx = tx]() mutable { second.set_value(tx.send_blocking(2)); });
  auto done = second.get_future();
  // Full: the thread is held (a held thread never finishes, so this cannot pass by luck).
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(rx.try_receive(), 1);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  t1.join();

  std::promise<bool> third;
  std::jthread t2([&, tx = tx]() mutable { third.set_value(tx.send_blocking(3)); });
  auto ended = third.get_future();
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  { auto gone = std::move(rx); }  // the receiving end goes away
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  EXPECT_FALSE(tx.send_blocking(4));
}

TEST(Channel, BlockingSendWakesAWaitingTask) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(4);
  std::optional<int> got;
  start(ctx, [&]() -> Task { got = co_await rx.receive(); });
  settle(ctx);
  EXPECT_FALSE(got);
  ASSERT_TRUE(tx.send_blocking(9));
  settle(ctx);
  EXPECT_EQ(got, 9);
}

// Several values at once from a plain thread: what fits goes in at once,
// the rest as room frees, all in order; a closed channel stops it.
TEST(Channel, ManyAtOnceKeepOrderAndCapacityBothWays) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(3);
  std::optional<int> first;
  start(ctx, [&]() -> Task { first = co_await rx.receive(); });
  settle(ctx);

  std::promise<bool> pushed;
  std::jthread producer([&, tx = tx]() mutable {
    std::vector<int> values{1, 2, 3, 4, 5, 6};
    pushed.set_value(tx.send_blocking_many(std::span(values)));
  });
  auto done = pushed.get_future();
  // The waiting task took 1; then 2, 3, 4 fill the channel and the thread is held.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    settle(ctx);
    if ((first.has_value() && rx.size() == 3) || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(rx.size(), 3u);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  std::vector<int> got;
  EXPECT_EQ(rx.try_receive_many(got, 2), 2u);
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_LE(rx.size(), 3u);
  EXPECT_EQ(rx.try_receive_many(got, 10), 3u);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5, 6}));
  EXPECT_EQ(rx.try_receive_many(got, 10), 0u);
  producer.join();

  // Room freed by taking many wakes a waiting task sender as well.
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  ASSERT_EQ(tx.try_send(8), TrySend::Sent);
  ASSERT_EQ(tx.try_send(9), TrySend::Sent);
  std::optional<bool> late;
  start(ctx, [&, t = tx]() mutable -> Task { late = co_await t.send(10); });
  settle(ctx);
  EXPECT_FALSE(late);
  got.clear();
  EXPECT_EQ(rx.try_receive_many(got, 3), 3u);
  settle(ctx);
  EXPECT_EQ(late, true);
  EXPECT_EQ(rx.try_receive(), 10);

  std::vector<int> more{11, 12};
  rx.close();
  EXPECT_FALSE(tx.send_blocking_many(std::span(more)));
}

// Two tasks, each parked on its own channel and holding the last sender of
// the other's, as a terminal's client and host tasks are. The context goes
// with both still parked: whichever frame is destroyed first drops the last
// sender of the other's channel, whose waiter lives in a frame being torn
// down on this very thread. Tasks on plain contexts and on strands both.
TEST(Channel, DestroyingAContextWithTasksParkedOnEachOthersChannelsIsSafe) {
  for (const bool strands : {false, true}) {
    for (int pairs : {1, 8}) {
      {
        boost::asio::io_context ctx;
        for (int i = 0; i < pairs; ++i) {
          auto [to_a, a_rx] = make_channel<int>(4);
          auto [to_b, b_rx] = make_channel<int>(4);
          auto body = [](Receiver<int> mine, Sender<int> theirs) -> Task {
            while (auto v = co_await mine.receive()) co_await theirs.send(*v);
          };
          if (strands) {
            spawn(ctx.get_executor(), body(std::move(a_rx), std::move(to_b)), "a");
            spawn(ctx.get_executor(), body(std::move(b_rx), std::move(to_a)), "b");
          } else {
            boost::asio::co_spawn(ctx, body(std::move(a_rx), std::move(to_b)), boost::asio::detached);
            boost::asio::co_spawn(ctx, body(std::move(b_rx), std::move(to_a)), boost::asio::detached);
          }
        }
        settle(ctx);
      }
      SUCCEED() << "strands " << strands << " pairs " << pairs;
    }
  }
}

// A plain thread that took a task's waiter from a channel to wake it (the
// media intake's blocking send) can hold its last count after the runtime
// the task ran on is gone. Waking it then does nothing, and letting it go
// frees its channel without the context's channel service, which went with
// the context (the address sanitizer saw a write into the freed service).
TEST(Channel, WaitersLetGoOfAfterTheirRuntimeIsGoneTouchNothingOfIt) {
  for (const int kept : {1, 3}) {
    std::vector<std::shared_ptr<detail::Waiter>> held;
    {
      Runtime rt(1, 1);
      for (int i = 0; i < kept + 1; ++i) held.push_back(detail::make_waiter(executor(rt)));
      held.erase(held.begin());  // one let go of while the runtime stands
      rt.shutdown();
    }
    for (const auto& w : held) detail::wake(*w);
    held.clear();
    SUCCEED() << "kept " << kept;
  }
}

TEST(Oneshot, DeliversOrReportsSenderGone) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  std::vector<std::optional<int>> got;
  start(ctx, [&, r = std::move(rx), r2 = std::move(rx2)]() mutable -> Task {
    got.push_back(co_await r.receive());
    got.push_back(co_await r2.receive());
  });
  settle(ctx);
  EXPECT_TRUE(tx.send(5));
  settle(ctx);
  { auto gone = std::move(tx2); }
  settle(ctx);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));

  auto [tx3, rx3] = make_oneshot<int>();
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send(1));
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  BroadcastSender<int> tx(2);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  EXPECT_EQ(tx.send(0), 2u);
  EXPECT_EQ(std::get<int>(*fast.try_receive()), 0);
  for (int i = 1; i < 5; ++i) tx.send(i);
  // slow missed 0, 1, 2 (only 3 and 4 are kept).
  EXPECT_EQ(*slow.try_receive(), BroadcastEvent<int>(Lagged{3}));
  EXPECT_EQ(*slow.try_receive(), BroadcastEvent<int>(3));
  EXPECT_EQ(*slow.try_receive(), BroadcastEvent<int>(4));
  EXPECT_FALSE(slow.try_receive());
  // fast missed 1 and 2.
  EXPECT_EQ(*fast.try_receive(), BroadcastEvent<int>(Lagged{2}));
  EXPECT_EQ(*fast.try_receive(), BroadcastEvent<int>(3));
}

TEST(Broadcast, WakesAllReceiversAndClosesWhenSendersGone) {
  boost::asio::io_context ctx;
  std::optional<BroadcastSender<std::string>> tx;
  tx.emplace(8);
  std::vector<std::string> seen;
  for (int r = 0; r < 2; ++r) {
    start(ctx, [&, rx = tx->subscribe(), r]() mutable -> Task {
      for (;;) {
        auto ev = co_await rx.receive();
        if (std::holds_alternative<BroadcastClosed>(ev)) {
          seen.push_back(std::to_string(r) + ":closed");
          co_return;
        }
        seen.push_back(std::to_string(r) + ":" + std::get<std::string>(ev));
      }
    });
  }
  settle(ctx);
  tx->send("x");
  settle(ctx);
  tx.reset();
  settle(ctx);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"0:closed", "0:x", "1:closed", "1:x"}));
  BroadcastSender<int> lonely(1);
  EXPECT_EQ(lonely.send(1), 0u);
}

TEST(Watch, VersionsAndWaitingForChange) {
  boost::asio::io_context ctx;
  auto [tx, rx] = make_watch<std::string>("idle");
  EXPECT_EQ(rx.current().version, 0u);
  EXPECT_FALSE(rx.has_changed());
  tx.send("connecting");
  tx.send("online");
  auto cur = rx.current();
  EXPECT_EQ(cur.value, "online");
  EXPECT_EQ(cur.version, 2u);
  EXPECT_TRUE(rx.has_changed());

  std::vector<std::string> seen;
  start(ctx, [&, r = rx]() mutable -> Task {
    while (co_await r.changed()) seen.push_back(r.borrow() + "@" + std::to_string(r.seen_version()));
    seen.push_back("sender gone");
  });
  settle(ctx);
  EXPECT_EQ(seen, std::vector<std::string>{"online@2"});  // already newer than it had seen
  tx.modify([](std::string& s) { s += "!"; });
  settle(ctx);
  EXPECT_EQ(seen.back(), "online!@3");
  { auto gone = std::move(tx); }
  settle(ctx);
  EXPECT_EQ(seen.back(), "sender gone");
  EXPECT_EQ(rx.borrow_and_update(), "online!");
  EXPECT_FALSE(rx.has_changed());
}

}  // namespace
}  // namespace kestrune::core::runtime
