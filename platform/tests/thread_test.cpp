// Threads with a chosen stack: named as asked, with at least the stack
// asked for, joined once, or left to end on their own.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/thread.hpp"

namespace kestrune::platform {
namespace {

TEST(StackThreadTest, TheThreadHasItsNameAndStackAndJoinWaitsForIt) {
  std::string name;
  std::size_t stack = 0;
  auto started = start_thread_with_stack("stack-probe", 256 * 1024, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(started.ok());
  StackThread moved = std::move(*started);
  EXPECT_FALSE(started->joinable());
  ASSERT_TRUE(moved.joinable());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_EQ(name, "stack-probe");
  EXPECT_GE(stack, 256u * 1024);
  moved.join();  // a second join does nothing
}

TEST(StackThreadTest, ADroppedThreadRunsToItsEndAlone) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    auto started = start_thread_with_stack("", 128 * 1024, [done, release] {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done->store(true);
    });
    ASSERT_TRUE(started.ok());
  }  // dropped without waiting
  release->store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(done->load());
}

TEST(StackThreadTest, AThreadMayAskForShortSlicesAndKeepsItsNice) {
  // The kernel's own record of the thread: its nice value and, where slices
  // can be chosen, the slice.
  struct Attr {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
    std::uint32_t util_min, util_max;
  };
  Attr before{};
  Attr after{};
  bool asked = false;
  auto started = start_thread_with_stack("slice-probe", 128 * 1024, [&] {
    ::syscall(SYS_sched_getattr, 0, &before, sizeof before, 0U);
    asked = prefer_short_time_slices();
    ::syscall(SYS_sched_getattr, 0, &after, sizeof after, 0U);
  });
  ASSERT_TRUE(started.ok());
  started->join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(after.policy, static_cast<std::uint32_t>(SCHED_OTHER));
  EXPECT_EQ(after.nice, before.nice);
  if (after.runtime == before.runtime) GTEST_SKIP() << "this kernel has no per-thread slices (before 6.12)";
  EXPECT_EQ(after.runtime, 100'000u);
}

}  // namespace
}  // namespace kestrune::platform
