// The lock beside a stored file: where it lives, that it excludes another
// holder (another open of it, as another process makes) for a bounded time,
// and that anything but a regular file in its place is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/fs/file_lock.hpp"

namespace kestrune::core::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class FileLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("kestrune-lock-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
  stdfs::path dir;
};

TEST_F(FileLocks, TheLockFileSitsBesideTheTargetAndItsFolderIsMade) {
  EXPECT_EQ(lock_file_path("/a/b/known_peers.json"), stdfs::path("/a/b/known_peers.json.lock"));
  auto held = FileLock::acquire(dir / "sub" / "known_peers.json");
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(stdfs::is_regular_file(dir / "sub" / "known_peers.json.lock"));
  EXPECT_FALSE(stdfs::exists(dir / "sub" / "known_peers.json"));  // the target is left alone
}

// flock excludes every other open of the file, also in this process: the
// second holder gets it only once the first lets go.
TEST_F(FileLocks, ASecondHolderWaitsForTheFirst) {
  const stdfs::path target = dir / "known_peers.json";
  std::optional<FileLock> first;
  {
    auto held = FileLock::acquire(target);
    ASSERT_TRUE(held.ok());
    first.emplace(std::move(held).value());
  }
  std::atomic<bool> second_held{false};
  std::thread second([&] {
    auto held = FileLock::acquire(target);
    second_held = held.ok();
  });
  // Bounded look for the wrong outcome: the second must not get it meanwhile.
  const auto until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < until && !second_held) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(second_held);
  first.reset();
  second.join();
  EXPECT_TRUE(second_held);
}

// Anything but a regular file at the lock's name is refused at once, with
// the stored files' own text, and left as it is: a FIFO there cannot hang
// the writer, and a link is never followed.
TEST_F(FileLocks, WhatIsNotARegularFileIsRefusedAtOnce) {
  const stdfs::path lock = dir / "known_peers.json.lock";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a link to /dev/null", [&] { stdfs::create_symlink("/dev/null", lock); }},
      {"a link to a regular file",
       [&] {
         std::ofstream(dir / "elsewhere") << "x";
         stdfs::create_symlink(dir / "elsewhere", lock);
       }},
      {"a dangling link", [&] { stdfs::create_symlink(dir / "nowhere", lock); }},
      {"a folder", [&] { stdfs::create_directory(lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    c.make();
    const auto kind = stdfs::symlink_status(lock).type();
    const auto start = std::chrono::steady_clock::now();
    auto held = FileLock::acquire(dir / "known_peers.json");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message(), config::kNotRegularFileText);
    EXPECT_EQ(stdfs::symlink_status(lock).type(), kind);
    EXPECT_FALSE(stdfs::exists(dir / "nowhere"));
  }
}

// A holder that keeps the lock: the next one gives up after the bounded wait
// with a clear error, instead of waiting for ever.
TEST_F(FileLocks, ALockHeldTooLongFailsAfterTheBoundedWait) {
  const stdfs::path target = dir / "known_peers.json";
  auto first = FileLock::acquire(target);
  ASSERT_TRUE(first.ok());
  const auto start = std::chrono::steady_clock::now();
  auto second = FileLock::acquire(target);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), config::kLockHeldText);
  EXPECT_GE(waited, kLockWait);
  EXPECT_LT(waited, kLockWait + 2s);
}

}  // namespace
}  // namespace kestrune::core::fs
