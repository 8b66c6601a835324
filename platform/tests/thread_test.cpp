// Threads with a chosen stack: named as asked, with at least the stack
// asked for, joined once, or left to end on their own.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace kestrune::platform
