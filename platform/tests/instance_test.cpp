/*
 * Tests a lock file that admits one holder, a Unix socket on which a listener waits for a show
 * message, a size-limited file read, and the setting of environment variables. The file and socket
 * tests each work in a temporary folder of their own, so nothing carries over between them.
 * Failures are compared with exact errno values, because callers must be able to tell a lock that
 * is taken from one that could not be tried.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/testing/short_dir.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/instance.hpp"

namespace kestrune::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using ShortDir = kestrune::testing::ShortTempDir;

// Connects as a bare client, so a test can send bytes that signal_show would not. Closing the
// socket marks the end of the message for the listener.
void send_raw(const stdfs::path& socket, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating NUL is not copied; it comes from the zeroed struct. The path must be shorter
  // than sun_path.
  std::memcpy(a.sun_path, socket.c_str(), socket.native().size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(InstanceLock, OneHolderAtATime) {
  ShortDir dir;
  auto first = instance::try_lock_instance(dir / "instance.lock");
  ASSERT_EQ(first.outcome, instance::LockOutcome::Acquired);
  EXPECT_TRUE(first.lock.held());
  EXPECT_EQ(*mode_of(dir / "instance.lock"), 0600u);
  // A second open of the file, even in this process, finds it taken.
  EXPECT_EQ(instance::try_lock_instance(dir / "instance.lock").outcome, instance::LockOutcome::HeldElsewhere);
  // Assigning an empty lock releases the held one while the test goes on, so the next attempt can
  // succeed.
  first.lock = instance::InstanceLock();
  EXPECT_EQ(instance::try_lock_instance(dir / "instance.lock").outcome, instance::LockOutcome::Acquired);
}

TEST(InstanceLock, FailuresAreReported) {
  ShortDir dir;
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave "elsewhere" behind.
  stdfs::create_symlink(dir / "elsewhere", dir / "linked.lock");
  auto linked = instance::try_lock_instance(dir / "linked.lock");
  EXPECT_EQ(linked.outcome, instance::LockOutcome::Failed);
  EXPECT_EQ(linked.error.value(), ELOOP);
  EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
  auto missing = instance::try_lock_instance(dir / "no" / "such" / "instance.lock");
  EXPECT_EQ(missing.outcome, instance::LockOutcome::Failed);
  EXPECT_EQ(missing.error.value(), ENOENT);
}

TEST(ShowSocket, OnlyTheShowMessageCounts) {
  ShortDir dir;
  const auto socket = dir / "show.sock";
  // A file left by an earlier instance is replaced.
  { std::FILE* f = std::fopen(socket.c_str(), "w"); std::fclose(f); }
  // Binding a Unix socket to an existing name fails with EADDRINUSE, so this works only if the
  // leftover file is moved out of the way.
  auto listener = instance::ShowListener::listen(socket);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(*mode_of(socket), 0600u);

  // The second message starts with the right word but goes on after it, so matching a prefix is
  // not enough. Both are sent before the real signal, and the single wait below must pass over
  // them to return Show.
  send_raw(socket, "nope\n");
  send_raw(socket, "show\nmore");
  instance::signal_show(socket);
  EXPECT_EQ(listener->wait(10s), instance::ShowListener::Wait::Show);
  // Both other connections were dropped: nothing else is waiting.
  EXPECT_EQ(listener->wait(1ms), instance::ShowListener::Wait::TimedOut);
}

TEST(ShowSocket, SignalWithoutAListenerIsSilentAndLongPathsAreRefused) {
  ShortDir dir;
  // Returning normally is the whole check.
  instance::signal_show(dir / "nobody.sock");
  // 200 characters exceed sun_path, which holds 108 bytes on Linux, however short the folder is.
  auto too_long = instance::ShowListener::listen(dir / std::string(200, 's'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), std::make_error_code(std::errc::filename_too_long));
}

TEST(SmallRegularFile, OnlyRegularFilesWithinTheLimit) {
  ShortDir dir;
  { std::FILE* f = std::fopen((dir / "link.url").c_str(), "w"); std::fputs("kestrune:x", f); std::fclose(f); }
  stdfs::create_symlink(dir / "link.url", dir / "symlink");
  stdfs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The content is exactly 10 bytes, so the limit is inclusive; the first case below lowers it to
  // 9 and gets EFBIG.
  EXPECT_EQ(*read_small_regular_file(dir / "link.url", 10), "kestrune:x");
  struct Case {
    const char* name;
    std::size_t max;
    int error;
  };
  const Case cases[] = {
      {"link.url", 9, EFBIG}, {"symlink", 100, ELOOP}, {"folder", 100, EISDIR}, {"fifo", 100, EINVAL}, {"absent", 100, ENOENT},
  };
  for (const auto& c : cases) {
    auto r = read_small_regular_file(dir / c.name, c.max);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().value(), c.error) << c.name;
  }
}

TEST(Environment, SetReplacesAndRefusesEmbeddedNul) {
  ASSERT_TRUE(set_env("KESTRUNE_PLATFORM_TEST_VAR", "one").ok());
  ASSERT_TRUE(set_env("KESTRUNE_PLATFORM_TEST_VAR", "two words").ok());
  EXPECT_STREQ(std::getenv("KESTRUNE_PLATFORM_TEST_VAR"), "two words");
  // The explicit length keeps the NUL inside the view. A C string would end there and quietly
  // store just "a".
  EXPECT_FALSE(set_env("KESTRUNE_PLATFORM_TEST_VAR", std::string_view("a\0b", 3)).ok());
  EXPECT_FALSE(set_env("BAD=NAME", "x").ok());
  EXPECT_STREQ(std::getenv("KESTRUNE_PLATFORM_TEST_VAR"), "two words");
}

}  // namespace
}  // namespace kestrune::platform
