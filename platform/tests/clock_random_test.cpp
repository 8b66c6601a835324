/*
 * Tests the system's clock and random source beside their simulated counterparts, and then that a
 * failing random source ends the process. For that last case a seccomp filter makes getrandom
 * return an error. An installed filter cannot be removed, so it is put in place only in child
 * processes: a forked probe and the child of the death test.
 */
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::platform {
namespace {

TEST(Clock, SystemMonotonicNeverGoesBack) {
  auto& c = system_clock();
  auto a = c.now();
  auto b = c.now();
  // Equal is allowed, as two quick reads can fall on the same tick.
  EXPECT_LE(a, b);
  EXPECT_GT(c.wall_now().time_since_epoch().count(), 0);
}

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
  sim::ManualClock c;
  auto t0 = c.now();
  auto w0 = c.wall_now();
  EXPECT_EQ(c.now(), t0);
  c.advance(std::chrono::seconds(5));
  EXPECT_EQ(c.now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(c.wall_now() - w0, std::chrono::seconds(5));
}

TEST(Random, OsSourceFillsLargeBuffers) {
  std::array<std::uint8_t, 4096> a{}, b{};
  os_random().fill(a);
  os_random().fill(b);
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](auto x) { return x == 0; }));
}

TEST(Random, SimSourcesAreDeterministic) {
  sim::SeededRandom r1(7), r2(7);
  EXPECT_EQ(r1.next_u64(), r2.next_u64());
  sim::ScriptedRandom s;
  s.push({1, 2, 3});
  std::array<std::uint8_t, 2> out{};
  s.fill(out);
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{1, 2}));
  std::array<std::uint8_t, 2> more{};
  // Two of the three scripted bytes are used up, so this request for two finds only one.
  EXPECT_DEATH(s.fill(more), "ran dry");
}

// Makes getrandom(2) fail with EIO in this process from now on; false when
// the kernel or the container does not allow a filter.
bool fail_getrandom_with_eio() {
  // Loads the call number and compares it: a match falls through to the errno result, anything
  // else skips one instruction and is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without this flag the kernel refuses a filter from an unprivileged process.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool seccomp_available() {
  const pid_t pid = ::fork();
  // _exit keeps the child from running the test program's exit handlers or flushing its copied
  // output buffers.
  if (pid == 0) ::_exit(fail_getrandom_with_eio() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RandomDeathTest, AFailingOsGeneratorIsFatalWithTheSystemsCode) {
  if (!seccomp_available()) GTEST_SKIP() << "seccomp filters are not allowed here, so getrandom cannot be made to fail";
  const auto draw_without_a_generator = [] {
    // Dying here prints no expected message, so EXPECT_DEATH still fails.
    if (!fail_getrandom_with_eio()) std::abort();
    std::array<std::uint8_t, 32> out{};
    os_random().fill(out);
  };
  EXPECT_DEATH(draw_without_a_generator(),
      "the operating system's random generator failed \\(os error 5\\)");
}

}  // namespace
}  // namespace kestrune::platform
