/*
 * Runs work on the context thread and checks that it gets another thread with a large enough
 * stack, that its result comes back to the caller, and that an exception there ends the process
 * with a fixed exit code and message.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "app/context_thread.hpp"

namespace kestrune::app {
namespace {

std::size_t current_stack_size() {
  pthread_attr_t attr;
  // A size of 0 stands for unknown and fails the check against kContextStackBytes.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ContextThread, RunsOnAnEightMebibyteStackAndIsJoined) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  const std::string made = generate_on_context_thread([&] {
    stack = current_stack_size();
    other_thread = !pthread_equal(caller, pthread_self());
    // Deep enough to need more than a small default stack.
    char big[4 << 20];
    // Touching both ends of the 4 MiB array makes a stack that is too small fail here.
    big[0] = 'k';
    big[sizeof big - 1] = 'r';
    return std::string{big[0], big[sizeof big - 1]};
  });
  EXPECT_EQ(made, "kr");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextStackBytes);
}

TEST(ContextThreadDeathTest, ExceptionEndsTheProcessWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_on_context_thread([] { throw std::runtime_error("table broken"); }),
              ::testing::ExitedWithCode(kContextPanicExitCode),
              std::string(kContextPanicked) + ": table broken");
}

}  // namespace
}  // namespace kestrune::app
