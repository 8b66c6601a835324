// The hand-over queue: a put never waits, a full queue keeps nothing more,
// and either end going away disconnects it.

#include <gtest/gtest.h>

#include <chrono>

#include "kestrune-desktop-helper/client/request_queue.hpp"

namespace kestrune::desktop_helper::client {
namespace {

using namespace std::chrono_literals;

// Drives both ends of a three-place queue from a single thread. Numbered bitrate requests go in at
// the sending end and come out at the receiving end, so a lost or reordered entry shows as a wrong
// number.
Request bitrate(std::uint32_t kbps) { return Request{Request::SetBitrate{kbps}}; }

TEST(RequestQueue, AFullQueueRefusesWithoutWaitingAndKeepsTheOrder) {
  auto [tx, rx] = make_request_queue(3);
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(tx.put(bitrate(i)), QueuePut::Queued);
  EXPECT_EQ(tx.put(bitrate(4)), QueuePut::Full);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // A deadline of now is enough, because the request is already queued.
    auto t = rx.take_until(platform::MonoClock::now());
    ASSERT_TRUE(t.request);
    EXPECT_EQ(*t.request, bitrate(i));
  }
  // Three takes made room again, so Full is a passing state and request 5 is accepted.
  EXPECT_EQ(tx.put(bitrate(5)), QueuePut::Queued);
}

TEST(RequestQueue, AnEmptyQueueTimesOut) {
  auto [tx, rx] = make_request_queue(3);
  const auto t = rx.take_until(platform::MonoClock::now() + 10ms);
  EXPECT_FALSE(t.request);
  EXPECT_FALSE(t.disconnected);
}

TEST(RequestQueue, TheSenderGoingAwayWakesTheReceiverAfterWhatWasQueued) {
  auto [tx, rx] = make_request_queue(3);
  EXPECT_EQ(tx.put(bitrate(1)), QueuePut::Queued);
  tx.disconnect();
  EXPECT_EQ(tx.put(bitrate(2)), QueuePut::Disconnected);
  // What was queued before the disconnect is still handed out; the take after it reports the
  // disconnect.
  EXPECT_EQ(rx.take_until(platform::MonoClock::now()).request, bitrate(1));
  // Far deadline: the disconnect, not the wait, ends it.
  const auto t = rx.take_until(platform::MonoClock::now() + 1h);
  EXPECT_TRUE(t.disconnected);
}

TEST(RequestQueue, TheReceiverGoingAwayDisconnectsTheSender) {
  auto [tx, rx] = make_request_queue(3);
  { RequestReceiver gone = std::move(rx); }
  // The receiving end was moved into a scoped local and destroyed at its closing brace.
  EXPECT_EQ(tx.put(bitrate(1)), QueuePut::Disconnected);
}

}  // namespace
}  // namespace kestrune::desktop_helper::client
