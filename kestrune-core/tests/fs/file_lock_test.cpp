// The lock beside a stored file: where it lives, that it excludes another
// holder (another open of it, as another process makes), and that a link in
// its place is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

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

TEST_F(FileLocks, ALinkInPlaceOfTheLockFileIsRefused) {
  stdfs::create_directories(dir);
  stdfs::create_symlink("/dev/null", dir / "known_peers.json.lock");
  auto held = FileLock::acquire(dir / "known_peers.json");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace kestrune::core::fs
