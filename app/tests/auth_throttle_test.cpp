// The wrong-guess tables on a manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/auth/throttle.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::auth {
namespace {

using namespace std::chrono_literals;
using core::log::CaptureSink;
using core::log::Level;

// The clock moves only when a test advances it, so limits can be checked to the nanosecond. It is
// declared before the throttle, which is built on it.
struct ThrottleFixture : ::testing::Test {
  platform::sim::ManualClock clock;
  AuthThrottle throttle{clock};
  CaptureSink cap;

  void fail_times(std::string_view peer, int n) {
    for (int i = 0; i < n; ++i) throttle.record_failure(peer);
  }
};

TEST(AuthThrottleKey, SocketAddressesGiveTheAddressAloneOtherLabelsStay) {
  // A label loses its port only if the whole text is a valid socket address: 70000 is beyond the
  // port range, a bare colon has no port, and 010 is not a valid number in an address. Without
  // brackets, 2001:db8::1:80 is an address by itself, so its 80 stays. IPv6 addresses are
  // rewritten in lower case with the longest run of zeros shortened, which gives different
  // spellings one key.
  const struct {
    std::string label;
    std::string key;
  } cases[] = {
      {"10.0.0.5:50312", "10.0.0.5"},
      {"10.0.0.5:50999", "10.0.0.5"},
      {"[2001:DB8:0:0::1]:80", "2001:db8::1"},
      {"[2001:db8::1]:9000", "2001:db8::1"},
      {"[::ffff:10.0.0.5]:1", "::ffff:10.0.0.5"},
      {"[2001:db8:0:1:0:0:0:1]:443", "2001:db8:0:1::1"},
      {"10.0.0.5", "10.0.0.5"},
      {"2001:db8::1", "2001:db8::1"},
      {"10.0.0.5:70000", "10.0.0.5:70000"},
      {"10.0.0.5:", "10.0.0.5:"},
      {"010.0.0.5:80", "010.0.0.5:80"},
      {"host.example:80", "host.example:80"},
      {"2001:db8::1:80", "2001:db8::1:80"},
      {"peer-abc", "peer-abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(throttle_key(c.label), c.key) << c.label;
}

// Four failures leave the peer free and the fifth locks it. After 10 s, 290 s remain; one
// nanosecond before the end 1 ns remains, and at exactly 300 s the lock is over.
TEST_F(ThrottleFixture, FifthGuessLocksForThreeHundredSecondsFromTheLast) {
  fail_times("10.0.0.5:50312", 4);
  EXPECT_FALSE(throttle.check("10.0.0.5:50312"));
  EXPECT_EQ(cap.count(Level::Warn, kThrottleLogTarget, kPeerLockedOutLog), 0u);
  // Another source port is the same peer.
  EXPECT_TRUE(throttle.record_failure("10.0.0.5:50999"));
  EXPECT_TRUE(cap.contains(Level::Warn, kThrottleLogTarget, kPeerLockedOutLog, {{"failures", 5}}));
  clock.advance(10s);
  EXPECT_EQ(throttle.check("10.0.0.5:1"), std::optional<std::chrono::nanoseconds>(290s));
  clock.advance(290s - 1ns);
  EXPECT_EQ(throttle.check("10.0.0.5:1"), std::optional<std::chrono::nanoseconds>(1ns));
  clock.advance(1ns);
  EXPECT_FALSE(throttle.check("10.0.0.5:1"));
  // Another peer was never touched.
  EXPECT_FALSE(throttle.check("10.0.0.6:1"));
}

// The lock from the fifth guess would end at 300 s. The sixth at 200 s moves the end to 500 s, so
// 100 s are left at 400 s. The two spellings of the address must count as one peer for this to
// hold.
TEST_F(ThrottleFixture, EveryGuessWhileLockedLogsAndRestartsTheLockOut) {
  fail_times("[2001:db8::1]:9000", 5);
  clock.advance(200s);
  EXPECT_TRUE(throttle.record_failure("[2001:DB8:0:0::1]:80"));
  EXPECT_TRUE(cap.contains(Level::Warn, kThrottleLogTarget, kPeerLockedOutLog, {{"failures", 6}}));
  clock.advance(200s);
  EXPECT_EQ(throttle.check("[2001:db8::1]:1"), std::optional<std::chrono::nanoseconds>(100s));
}

TEST_F(ThrottleFixture, ServedLockOutStartsOverAtOne) {
  fail_times("10.0.0.5:1", 5);
  clock.advance(300s);
  // At exactly 300 s the lock has been served, so this guess counts as the first and not as the
  // sixth, which would lock again at once.
  EXPECT_FALSE(throttle.record_failure("10.0.0.5:1"));
  EXPECT_EQ(throttle.failures_of("10.0.0.5"), 1u);
}

// At exactly 600 s the old count still holds, so the next guess for a is its fifth and locks. One
// nanosecond later b starts over at 1.
TEST_F(ThrottleFixture, QuietResetIsStrictlyMoreThanSixHundredSeconds) {
  fail_times("a", 4);
  fail_times("b", 4);
  clock.advance(600s);
  EXPECT_TRUE(throttle.record_failure("a"));
  EXPECT_EQ(throttle.failures_of("a"), 5u);
  clock.advance(1ns);
  EXPECT_FALSE(throttle.record_failure("b"));
  EXPECT_EQ(throttle.failures_of("b"), 1u);
}

// The shared counters stop one short of their limits, 19 of 20 and 29 of 30. One more failure then
// trips each of them, which it could not do if clearing a peer had reset them too.
TEST_F(ThrottleFixture, ClearForgetsThePeerOnly) {
  fail_times("10.0.0.5:1", 5);
  for (int i = 0; i < 19; ++i) throttle.global_failure();
  for (int i = 0; i < 29; ++i) throttle.permanent_failure();
  throttle.clear("10.0.0.5:2");
  EXPECT_FALSE(throttle.failures_of("10.0.0.5"));
  EXPECT_FALSE(throttle.check("10.0.0.5:1"));
  EXPECT_TRUE(throttle.global_failure());
  EXPECT_TRUE(throttle.permanent_failure());
}

TEST_F(ThrottleFixture, GlobalBatchRotatesAtMostOnceAMinute) {
  for (int i = 1; i < 20; ++i) ASSERT_FALSE(throttle.global_failure()) << i;
  EXPECT_TRUE(throttle.global_failure());
  EXPECT_EQ(cap.count(Level::Warn, kThrottleLogTarget, kGlobalRotateLog), 1u);
  clock.advance(59s);
  for (int i = 1; i < 20; ++i) ASSERT_FALSE(throttle.global_failure()) << i;
  // The batch is full again, but only 59 s have passed since the last rotation, so the caller is
  // told not to rotate. At 60 s the next full batch is allowed.
  EXPECT_FALSE(throttle.global_failure());
  EXPECT_EQ(cap.count(Level::Warn, kThrottleLogTarget, kGlobalSuppressedLog), 1u);
  // The suppressed batch was consumed: nineteen more do not reach the limit.
  clock.advance(1s);
  for (int i = 1; i < 20; ++i) ASSERT_FALSE(throttle.global_failure()) << i;
  EXPECT_TRUE(throttle.global_failure());
  EXPECT_EQ(cap.count(Level::Warn, kThrottleLogTarget, kGlobalRotateLog), 2u);
}

TEST_F(ThrottleFixture, GlobalWindowStartsOverAfterSixHundredSeconds) {
  for (int i = 0; i < 19; ++i) throttle.global_failure();
  // Had the 19 old failures still counted, the first new one would already return true.
  clock.advance(600s + 1ns);
  for (int i = 1; i < 20; ++i) ASSERT_FALSE(throttle.global_failure()) << i;
  EXPECT_TRUE(throttle.global_failure());
}

TEST_F(ThrottleFixture, PermanentPasswordOffForFifteenMinutesWithoutCounting) {
  EXPECT_FALSE(throttle.permanent_password_off());
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(throttle.permanent_failure()) << i;
  EXPECT_EQ(cap.count(Level::Warn, kThrottleLogTarget, kPermanentOffLog), 0u);
  EXPECT_TRUE(throttle.permanent_failure());
  EXPECT_EQ(cap.count(Level::Warn, kThrottleLogTarget, kPermanentOffLog), 1u);
  EXPECT_TRUE(throttle.permanent_password_off());
  clock.advance(900s - 1ns);
  // Failures while the password is off must not count. If these 40 did, the run of 29 below would
  // trip the limit early.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(throttle.permanent_failure());
  EXPECT_TRUE(throttle.permanent_password_off());
  clock.advance(1ns);
  EXPECT_FALSE(throttle.permanent_password_off());
  // The next wrong password opens a new window with count 1: 29 more switch it off again.
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(throttle.permanent_failure()) << i;
  EXPECT_TRUE(throttle.permanent_failure());
  EXPECT_EQ(cap.count(Level::Warn, kThrottleLogTarget, kPermanentOffLog), 2u);
}

TEST_F(ThrottleFixture, PermanentWindowStartsOverAfterSixHundredSeconds) {
  for (int i = 0; i < 29; ++i) throttle.permanent_failure();
  clock.advance(600s + 1ns);
  // The first failure after the pause opens a new window, so it again takes all 30 to switch the
  // password off.
  for (int i = 1; i < 30; ++i) ASSERT_FALSE(throttle.permanent_failure()) << i;
  EXPECT_TRUE(throttle.permanent_failure());
}

// These functions use tables that outlive the test, so it picks a peer address of its own and
// clears it at the end. The fifth guess comes from another port to show that the shared table uses
// the same keys.
TEST(AuthThrottleProcess, FreeFunctionsShareTheProcessTables) {
  const std::string peer = "198.51.100.77:4000";
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(throttle_record_failure(peer));
  EXPECT_TRUE(throttle_record_failure("198.51.100.77:4001"));
  EXPECT_TRUE(throttle_check(peer));
  throttle_clear(peer);
  EXPECT_FALSE(throttle_check(peer));
}

}  // namespace
}  // namespace kestrune::app::auth
