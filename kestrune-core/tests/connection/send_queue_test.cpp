// The node's send queue over a stand-in socket that records every call and
// can be made full or refuse a datagram: order per sender, nothing lost,
// one call for a task's run, the bound, the refusal's answer, and close.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-core/connection/send_queue.hpp"

namespace kestrune::core::connection {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::kWaitLimit;
using testing::run;

// The stand-in socket: what each call got, and switches for full and refusal.
struct SendQueueSocket {
  // Guards calls and full, which the queue's task and the test thread both touch. The tests set
  // take_at_most and refuse before the queue is made.
  std::mutex mu;
  std::vector<std::pair<SocketAddress, std::vector<Bytes>>> calls;
  bool full = false;
  std::size_t take_at_most = SIZE_MAX;  // per call, when not full
  std::optional<Bytes> refuse;          // this datagram is refused with EACCES
  runtime::Notify room;                 // wait_room returns when notified
  std::atomic<int> room_waits{0};

  // Takes datagrams from the front until one is refused or the limit is reached; sent is the
  // length of that prefix, and full or error tells why it stopped. With take_at_most 7 and ten
  // datagrams, seven are taken and the eighth sets full, so sent is 7.
  SendQueue::Sent send(const SocketAddress& to, std::span<const ByteView> datagrams) {
    std::scoped_lock lock(mu);
    SendQueue::Sent out;
    std::vector<Bytes> took;
    if (full) {
      out.full = true;
      return out;
    }
    for (const ByteView d : datagrams) {
      // Stops at the refused datagram, so the ones before it still count as sent and the refused
      // one is the datagram at index sent.
      if (refuse && Bytes(d.begin(), d.end()) == *refuse) {
        out.error = std::make_error_code(std::errc::permission_denied);
        break;
      }
      // Checked before taking one more: a call with exactly take_at_most datagrams takes them all
      // and does not report full.
      if (took.size() == take_at_most) {
        out.full = true;
        break;
      }
      took.emplace_back(d.begin(), d.end());
    }
    out.sent = took.size();
    // Calls that took nothing are not recorded, so the number of calls counts only those that
    // moved data. The size is read above because the move empties took.
    if (!took.empty()) calls.emplace_back(to, std::move(took));
    return out;
  }
  // Joins the calls in the order they were made, which gives the order in which the datagrams
  // left.
  std::vector<Bytes> all() {
    std::scoped_lock lock(mu);
    std::vector<Bytes> out;
    for (auto& [to, c] : calls)
      for (auto& d : c) out.push_back(d);
    return out;
  }
  std::size_t call_count() {
    std::scoped_lock lock(mu);
    return calls.size();
  }
  void set_full(bool f) {
    std::scoped_lock lock(mu);
    full = f;
  }
  // Reads and flips under one lock, so a send sees the socket either full or open for its whole
  // call.
  void toggle_full() {
    std::scoped_lock lock(mu);
    full = !full;
  }
};

// Both callbacks hold the socket by reference, so it must outlive the queue and the tasks that run
// it; the tests declare it before the runtime for that reason.
std::shared_ptr<SendQueue> send_queue_over(runtime::Runtime& rt, SendQueueSocket& socket,
                                           std::size_t bound = kSendQueueBound) {
  return SendQueue::make(
      runtime::executor(rt), [&socket](const SocketAddress& to, std::span<const ByteView> d) { return socket.send(to, d); },
      [&socket](const SocketAddress&) -> asio::awaitable<std::error_code> {
        // Counted before the wait, so tests can use the number to learn that the queue has met a
        // full socket and asked for room.
        ++socket.room_waits;
        co_await socket.room.notified();
        co_return std::error_code{};
      },
      bound);
}

// Eight bytes: the sender in the first four, the index in the last four, both in the machine's own
// byte order. The order check reads them back with the same memcpy.
Bytes send_queue_frame(std::uint32_t sender, std::uint32_t index) {
  Bytes b(8);
  std::memcpy(b.data(), &sender, 4);
  std::memcpy(b.data() + 4, &index, 4);
  return b;
}

const SocketAddress kSendQueueA = SocketAddress::loopback_v6(4001);
const SocketAddress kSendQueueB = SocketAddress::loopback_v6(4002);

TEST(SendQueue, ATasksRunLeavesInOneCallOnceTheTaskYields) {
  SendQueueSocket socket;  // outlives the runtime's tasks
  runtime::Runtime rt(2, 1);
  auto q = send_queue_over(rt, socket);
  // A start value other than the expected 0, so the check cannot pass if the task never reached
  // its assignment.
  std::size_t calls_before_yield = 99;
  run(rt, [&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(q->try_push(kSendQueueA, send_queue_frame(0, i)), SendQueue::Push::queued);
    // Read inside the task, with no suspension since the first push; after the task ends the queue
    // may send at any moment.
    calls_before_yield = socket.call_count();
    co_return;
  }());
  EXPECT_EQ(calls_before_yield, 0u);
  // The sending happens on the runtime's workers, so the test waits for an empty queue before it
  // looks at the calls.
  ASSERT_TRUE(eventually([&] { return q->queued() == 0; }));
  std::scoped_lock lock(socket.mu);
  ASSERT_EQ(socket.calls.size(), 1u);
  EXPECT_EQ(socket.calls[0].second.size(), 40u);
}

TEST(SendQueue, RunsToOneAddressGoTogetherInTheOrderQueued) {
  SendQueueSocket socket;  // outlives the runtime's tasks
  runtime::Runtime rt(2, 1);
  auto q = send_queue_over(rt, socket);
  // Three runs: two to A, two to B, one to A. The last may not join the first two, since it would
  // then overtake the datagrams to B; hence three calls of 2, 2 and 1.
  const std::vector<std::pair<SocketAddress, std::uint32_t>> order{
      {kSendQueueA, 0}, {kSendQueueA, 1}, {kSendQueueB, 2}, {kSendQueueB, 3}, {kSendQueueA, 4}};
  run(rt, [&]() -> asio::awaitable<void> {
    for (const auto& [to, i] : order) q->try_push(to, send_queue_frame(0, i));
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return q->queued() == 0; }));
  std::scoped_lock lock(socket.mu);
  ASSERT_EQ(socket.calls.size(), 3u);
  EXPECT_EQ(socket.calls[0].first, kSendQueueA);
  EXPECT_EQ(socket.calls[0].second.size(), 2u);
  EXPECT_EQ(socket.calls[1].first, kSendQueueB);
  EXPECT_EQ(socket.calls[1].second.size(), 2u);
  EXPECT_EQ(socket.calls[2].first, kSendQueueA);
  EXPECT_EQ(socket.calls[2].second, std::vector<Bytes>{send_queue_frame(0, 4)});
}

// Eight tasks on four workers, a socket that takes a few at a time and is
// full now and then: every datagram leaves once, each sender's in its order.
TEST(SendQueue, ConcurrentSendersLoseNothingAndKeepTheirOrder) {
  SendQueueSocket socket;  // outlives the runtime's tasks
  runtime::Runtime rt(4, 1);
  // Together with the bound of 32 this forces partly taken calls and senders that wait, the two
  // places where a datagram could get lost or change its place.
  socket.take_at_most = 7;
  auto q = send_queue_over(rt, socket, 32);
  constexpr std::uint32_t kSenders = 8;
  constexpr std::uint32_t kEach = 2000;
  std::atomic<bool> stop_room{false};
  // Frees the full socket now and then, as the system would.
  std::thread freer([&] {
    // Notifies after each flip, also when the socket has just become full, so the queue is woken
    // in vain at times and has to wait again.
    while (!stop_room) {
      socket.toggle_full();
      socket.room.notify_all();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The last flip may have left the socket full; without this the rest of the queue could never
    // leave.
    socket.set_full(false);
    socket.room.notify_all();
  });
  std::vector<std::future<void>> senders;
  for (std::uint32_t s = 0; s < kSenders; ++s) {
    senders.push_back(asio::co_spawn(
        runtime::executor(rt),
        [&, s]() -> asio::awaitable<void> {
          for (std::uint32_t i = 0; i < kEach; ++i) {
            const Bytes f = send_queue_frame(s, i);
            EXPECT_FALSE(co_await q->push(kSendQueueA, f));
            // Eight senders push at once, and the bound has to hold for all of them together, not
            // for each one.
            EXPECT_LE(q->queued(), 32u);
          }
        },
        asio::use_future));
  }
  // A sender is finished when its last datagram is accepted, not when it has left; the drain is
  // therefore awaited separately.
  for (auto& f : senders) ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Kept in a variable and asserted after the join: a failing ASSERT returns at once, and
  // destroying a thread that is still joinable ends the process.
  const bool drained = eventually([&] { return q->queued() == 0; });
  stop_room = true;
  freer.join();
  // A second chance for a drain that missed the first limit, now that the socket stays open for
  // good.
  ASSERT_TRUE(drained || eventually([&] { return q->queued() == 0; }));
  const std::vector<Bytes> got = socket.all();
  // 8 times 2000, so 16000 datagrams; a lost or doubled one changes the count.
  ASSERT_EQ(got.size(), std::size_t{kSenders} * kEach);
  std::map<std::uint32_t, std::uint32_t> next;
  for (const Bytes& b : got) {
    std::uint32_t s = 0;
    std::uint32_t i = 0;
    std::memcpy(&s, b.data(), 4);
    std::memcpy(&i, b.data() + 4, 4);
    // next[s] starts at 0 for a new sender, so each sender's indices must run 0, 1, 2 without a
    // gap, repeat or swap. How the senders mix with each other is left open.
    ASSERT_EQ(i, next[s]) << "sender " << s;
    ++next[s];
  }
}

TEST(SendQueue, AFullQueueHoldsItsBoundAndASenderWaitsForRoom) {
  SendQueueSocket socket;  // outlives the runtime's tasks
  runtime::Runtime rt(2, 1);
  socket.full = true;
  auto q = send_queue_over(rt, socket, 8);
  run(rt, [&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(q->try_push(kSendQueueA, send_queue_frame(0, i)), SendQueue::Push::queued);
    EXPECT_EQ(q->try_push(kSendQueueA, send_queue_frame(0, 8)), SendQueue::Push::full);
    co_return;
  }());
  // The queue has now tried the full socket and waits for room, so nothing will leave until the
  // test opens it.
  ASSERT_TRUE(eventually([&] { return socket.room_waits.load() == 1; }));
  std::atomic<bool> done{false};
  auto waiter = asio::co_spawn(
      runtime::executor(rt),
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await q->push(kSendQueueA, send_queue_frame(0, 8)));
        done = true;
      },
      asio::use_future);
  // Gives a push that wrongly does not wait the time to finish. The queue must still hold 8, as
  // the waiting datagram is not counted in it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_EQ(q->queued(), 8u);
  socket.set_full(false);
  socket.room.notify_all();
  ASSERT_EQ(waiter.wait_for(kWaitLimit), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return q->queued() == 0; }));
  std::vector<Bytes> want;
  // Nine datagrams, 0 to 8: the one that had to wait comes out last, behind the eight queued
  // before it.
  for (std::uint32_t i = 0; i <= 8; ++i) want.push_back(send_queue_frame(0, i));
  EXPECT_EQ(socket.all(), want);
}

TEST(SendQueue, ARefusedDatagramIsDroppedAndAnsweredToTheNextSendToItsAddress) {
  SendQueueSocket socket;  // outlives the runtime's tasks
  runtime::Runtime rt(2, 1);
  socket.refuse = send_queue_frame(0, 1);
  auto q = send_queue_over(rt, socket);
  run(rt, [&]() -> asio::awaitable<void> {
    // The results are not checked here: the four are pushed in one go, before the socket has
    // refused anything, and the refusal can only be told to a later send.
    for (std::uint32_t i = 0; i < 4; ++i) q->try_push(kSendQueueA, send_queue_frame(0, i));
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return q->queued() == 0; }));
  // The first call takes 0 and stops at the refused 1. That one is dropped and not tried again,
  // and 2 and 3 still leave in order.
  EXPECT_EQ(socket.all(), (std::vector<Bytes>{send_queue_frame(0, 0), send_queue_frame(0, 2), send_queue_frame(0, 3)}));
  // Another address is not told; the next send to the refused one is, once.
  EXPECT_EQ(q->try_push(kSendQueueB, send_queue_frame(0, 4)), SendQueue::Push::queued);
  std::error_code refusal;
  // The stored refusal is handed over here through the third argument and is then used up, so the
  // next push to A is queued as usual.
  EXPECT_EQ(q->try_push(kSendQueueA, send_queue_frame(0, 5), &refusal), SendQueue::Push::refused);
  EXPECT_EQ(refusal, std::errc::permission_denied);
  EXPECT_EQ(q->try_push(kSendQueueA, send_queue_frame(0, 6)), SendQueue::Push::queued);
}

TEST(SendQueue, CloseWhileQueuedDropsTheQueueAndEndsTheWaitingSender) {
  SendQueueSocket socket;  // outlives the runtime's tasks
  runtime::Runtime rt(2, 1);
  socket.full = true;
  auto q = send_queue_over(rt, socket, 4);
  run(rt, [&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < 4; ++i) q->try_push(kSendQueueA, send_queue_frame(0, i));
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return socket.room_waits.load() == 1; }));
  auto waiter = asio::co_spawn(
      runtime::executor(rt),
      [&]() -> asio::awaitable<std::error_code> { co_return co_await q->push(kSendQueueA, send_queue_frame(0, 4)); },
      asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // At this point the queue waits for the socket and the sender waits for the queue. Close has to
  // end the sender's wait although the socket never got room.
  q->close();
  ASSERT_EQ(waiter.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::errc::operation_canceled);
  EXPECT_EQ(q->queued(), 0u);
  EXPECT_EQ(q->try_push(kSendQueueA, send_queue_frame(0, 5)), SendQueue::Push::closed);
  // The socket takes datagrams again: nothing queued before the close leaves.
  socket.set_full(false);
  // Wakes a wait for room that may still be pending, so that a datagram kept by mistake would
  // leave now and be seen below.
  socket.room.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(socket.all().empty());
}

// Through a real node: a task's sends past the bound (the rest wait for room
// with a copy) reach the peer node whole and in order.
class SendQueueSessions : public testing::SessionFixture {};

TEST_F(SendQueueSessions, ARunPastTheBoundReachesThePeerNodeInOrder) {
  auto a = testing::bind_node(rt, relay.addr(), NetworkMode::Auto, 1);
  auto b = testing::bind_node(rt, relay.addr(), NetworkMode::Auto, 2);
  // Both sessions have the same id and opposite cipher roles, so each node can open what the other
  // seals.
  Session sa = testing::install(rt, *a, 100, testing::session_to(b->local_addr(), keys.cipher(crypto::Role::Initiator, clock)));
  Session sb = testing::install(rt, *b, 100, testing::session_to(a->local_addr(), keys.cipher(crypto::Role::Responder, clock)));
  // Twice the bound and a bit more, so the one task cannot fit its run into the queue and must
  // wait for room on the way.
  const std::uint32_t n = static_cast<std::uint32_t>(kSendQueueBound) * 2 + 17;
  run(rt, [&]() -> asio::awaitable<void> {
    Bytes payload(600, 0x33);
    for (std::uint32_t i = 0; i < n; ++i) {
      // The same buffer is overwritten on every pass. A send that still pointed into it after
      // returning would show a later index at the receiver.
      std::memcpy(payload.data(), &i, sizeof i);
      EXPECT_TRUE(co_await sa.send_message(ByteView(payload)));
    }
  }());
  for (std::uint32_t i = 0; i < n; ++i) {
    auto got = testing::recv_within(rt, sb);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->size(), 600u);
    std::uint32_t index = 0;
    std::memcpy(&index, got->data(), sizeof index);
    ASSERT_EQ(index, i);
  }
}

TEST_F(SendQueueSessions, WhatATaskSentJustBeforeLettingTheNodeGoStillLeaves) {
  auto a = testing::bind_node(rt, relay.addr());
  std::weak_ptr<Node> weak = a;
  std::optional<Session> s = testing::install(rt, *a, 7, testing::session_to(peer.addr(), keys.cipher(crypto::Role::Initiator, clock)));
  bool gone_before_yield = false;
  run(rt, [&]() -> asio::awaitable<void> {
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_TRUE(co_await s->send_message(Bytes(1, i)));
    // The session and the node pointer both go, as the node only expires once no strong reference
    // is left.
    s.reset();
    a.reset();
    // Read inside the task, because once the task has ended the queue may already have been
    // drained.
    gone_before_yield = weak.expired();
  }());
  // Else the drain had its turn first and this shows nothing.
  EXPECT_TRUE(gone_before_yield);
  // The responder's side of the same keys, which opens what the initiator's session sealed.
  auto opener = keys.cipher(crypto::Role::Responder, clock);
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto dg = peer.receive();
    ASSERT_TRUE(dg) << int(i);
    auto msg = proto::decode_peer_msg(*dg);
    ASSERT_TRUE(msg);
    const auto& data = std::get<proto::Data>(msg.value());
    EXPECT_EQ(data.seq, i);
    // The payload is copied because open works in place: afterwards plain holds the clear text
    // that is compared below.
    Bytes plain(data.payload.begin(), data.payload.end());
    ASSERT_TRUE(crypto::open(*opener, data.seq, plain));
    EXPECT_EQ(plain, Bytes(1, i));
  }
}

}  // namespace
}  // namespace kestrune::core::connection
