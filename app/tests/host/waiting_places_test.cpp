// The host's waiting places: callers' shares of the tasks that wait for a
// first message, the places kept for callers that hold none, and the
// counter that the places keep.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/host/waiting_places.hpp"

namespace kestrune::app::host {
namespace {

namespace asio = boost::asio;
using core::connection::SocketAddress;

Caller address(std::uint8_t last) { return Caller{.group = SocketAddress::v4({10, 9, 8, last}, 0)}; }
Caller device(std::uint32_t id) { return Caller{.device = id}; }

// Whether the place was given up: its signal holds a wake-up (taken here).
bool given_up(core::runtime::Notify& signal) {
  asio::io_context ctx;
  bool woke = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await signal.notified();
        woke = true;
      },
      asio::detached);
  ctx.poll();
  return woke;
}

class Places : public ::testing::Test {
 protected:
  std::atomic<std::uint32_t> taken{0};
  WaitingPlaces places{taken};
  std::map<std::string, WaitingPlaces::Place> held;

  bool admit(const std::string& name, const Caller& caller) {
    auto place = places.admit(caller);
    if (!place) return false;
    held[name] = *place;
    return true;
  }
  bool gave_up(const std::string& name) { return given_up(*held.at(name).given_up); }
};

// A caller's fifth waiting task takes the place of its oldest; the oldest
// is told, and its leaving gives nothing back (the place is the newer one's).
TEST_F(Places, AFifthWaitingTaskOfACallerTakesThePlaceOfItsOldest) {
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(admit("a" + std::to_string(k), address(1)));
  EXPECT_EQ(taken.load(), 4u);
  ASSERT_TRUE(admit("a5", address(1)));
  EXPECT_EQ(taken.load(), 4u);
  EXPECT_TRUE(gave_up("a1"));
  for (int k = 2; k <= 5; ++k) EXPECT_FALSE(gave_up("a" + std::to_string(k))) << k;
  EXPECT_EQ(places.waiting_first(address(1)), 4u);
  places.leave(held["a1"].ticket);
  EXPECT_EQ(taken.load(), 4u);
  ASSERT_TRUE(admit("a6", address(1)));
  EXPECT_TRUE(gave_up("a2"));
  // Other callers have shares of their own; a relayed device is a caller of its own.
  ASSERT_TRUE(admit("b1", address(2)));
  ASSERT_TRUE(admit("d1", device(123456789)));
  EXPECT_EQ(taken.load(), 6u);
  EXPECT_FALSE(gave_up("a3"));
}

// A task whose first message came no longer counts toward its caller's
// share, but keeps its place until it leaves.
TEST_F(Places, ATaskThatBeganLeavesTheShareAndKeepsItsPlace) {
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(admit("a" + std::to_string(k), address(1)));
  places.began(held["a1"].ticket);
  EXPECT_EQ(places.waiting_first(address(1)), 3u);
  ASSERT_TRUE(admit("a5", address(1)));
  EXPECT_EQ(taken.load(), 5u);
  EXPECT_FALSE(gave_up("a1"));
  // Now over the share again: the oldest still waiting goes, not the one that began.
  ASSERT_TRUE(admit("a6", address(1)));
  EXPECT_FALSE(gave_up("a1"));
  EXPECT_TRUE(gave_up("a2"));
  places.leave(held["a1"].ticket);
  EXPECT_EQ(taken.load(), 4u);
}

// Once 24 places are taken, a caller that holds one may only replace its
// own oldest waiting task; the last eight places go to callers that hold
// none, and past 32 nobody gets in.
TEST_F(Places, TheLastEightPlacesAreForCallersThatHoldNone) {
  for (std::uint8_t c = 1; c <= 6; ++c) {
    for (int k = 1; k <= 4; ++k) ASSERT_TRUE(admit(std::to_string(c) + "-" + std::to_string(k), address(c)));
  }
  EXPECT_EQ(taken.load(), kAuthWaitingLimit - kNewcomerPlaces);
  // Address 1's tasks have all begun: it has nothing to give up.
  for (int k = 1; k <= 4; ++k) places.began(held["1-" + std::to_string(k)].ticket);
  EXPECT_FALSE(admit("1-5", address(1)));
  // Address 2 still has waiting tasks: its newest replaces its oldest.
  ASSERT_TRUE(admit("2-5", address(2)));
  EXPECT_TRUE(gave_up("2-1"));
  EXPECT_EQ(taken.load(), 24u);
  for (std::uint8_t c = 101; c < 101 + kNewcomerPlaces; ++c) ASSERT_TRUE(admit(std::to_string(c), address(c))) << int(c);
  EXPECT_EQ(taken.load(), kAuthWaitingLimit);
  EXPECT_FALSE(admit("late", address(200)));
  EXPECT_FALSE(admit("late", device(987654321)));
  // A newcomer that holds one now may still replace its own waiting task.
  ASSERT_TRUE(admit("101-b", address(101)));
  EXPECT_TRUE(gave_up("101"));
  // One leaves: a caller that holds places only replaces its own oldest,
  // and the free place goes to the next caller without one.
  places.leave(held["3-1"].ticket);
  EXPECT_EQ(taken.load(), kAuthWaitingLimit - 1);
  ASSERT_TRUE(admit("3-5", address(3)));
  EXPECT_TRUE(gave_up("3-2"));
  EXPECT_EQ(taken.load(), kAuthWaitingLimit - 1);
  EXPECT_TRUE(admit("late", address(200)));
  EXPECT_EQ(taken.load(), kAuthWaitingLimit);
}

// The counter is the process's: what another part stored there counts too.
TEST_F(Places, TheCounterDecidesTheTotal) {
  taken.store(kAuthWaitingLimit);
  EXPECT_FALSE(admit("x", address(1)));
  taken.store(kAuthWaitingLimit - 1);
  ASSERT_TRUE(admit("x", address(1)));
  EXPECT_EQ(taken.load(), kAuthWaitingLimit);
  places.leave(held["x"].ticket);
  places.leave(held["x"].ticket);  // once only
  EXPECT_EQ(taken.load(), kAuthWaitingLimit - 1);
}

}  // namespace
}  // namespace kestrune::app::host
