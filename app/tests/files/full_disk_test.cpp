// A full disk, for real: a 4 MiB memory file system holds the data folder
// and the destination. A transfer too large for its spool and one too large
// to finish both fail with the system's own words in a warning, leave no
// partial file, and lose nothing finished before; space comes back for the
// next transfer.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/files/finish.hpp"
#include "app/files/zone_mark.hpp"
#include "files/inbound_support.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::files {
namespace {

using namespace testing;
namespace log = core::log;

constexpr std::size_t kChunk = 1191;
const std::string kNoSpace = std::error_code(ENOSPC, std::system_category()).message();

struct Unmount {
  stdfs::path at;
  ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
};

class SmallDisk {
 public:
  SmallDisk(ReceiveHome& home, stdfs::path dest) : home_(home), dest_(std::move(dest)) {}

  // The whole road of one file: every chunk (again while dropped), the end,
  // the join and the finish. Nothing when the transfer failed on the way.
  std::optional<stdfs::path> receive(std::uint32_t id, std::string_view name, std::size_t size) {
    auto table = home_.table();
    const auto total = static_cast<std::uint32_t>((size + kChunk - 1) / kChunk);
    InboundTransfer begun;
    begun.begun = true;
    begun.total = total;
    begun.name = std::string(name);
    begun.last_activity = home_.clock.now();
    table.transfers.emplace(id, std::move(begun));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::uint32_t i = 0; i < total; ++i) {
      const auto len = std::min(kChunk, size - std::size_t{i} * kChunk);
      while (true) {
        const auto out = receive_chunk(table, id, i, chunk_bytes(i, len));
        if (std::holds_alternative<Failed>(out)) return std::nullopt;
        if (!std::holds_alternative<Dropped>(out)) break;
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the writer never took chunk " << i;
          return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    auto& x = table.transfers.at(id);
    if (!std::holds_alternative<EndDone>(missing_for_end(x, home_.clock.now()))) return std::nullopt;
    if (!join_writer(x).ok()) return std::nullopt;
    return finish_inbound_file(dest_, x.name, spool_reader(x));
  }

  static std::string expected(std::size_t size) {
    std::string out;
    for (std::uint32_t i = 0; std::size_t{i} * kChunk < size; ++i) {
      const auto b = chunk_bytes(i, std::min(kChunk, size - std::size_t{i} * kChunk));
      out.append(b.begin(), b.end());
    }
    return out;
  }

 private:
  ReceiveHome& home_;
  stdfs::path dest_;
};

TEST(FullDiskTest, AFullDiskFailsClearlyAndLosesNothingFinished) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const auto root = app::testing::test_dir() / "small";
  stdfs::create_directories(root);
  // Only this thread (and the writer threads it starts) sees the mount.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a private mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("kestrune-small", root.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
  Unmount unmount{root};

  ReceiveHome home(root);
  const auto dest = root / "received";
  stdfs::create_directories(dest);
  SmallDisk disk(home, dest);
  log::CaptureSink cap;

  constexpr std::size_t kMiB = 1 << 20;
  auto first = disk.receive(1, "first.bin", kMiB);
  ASSERT_TRUE(first.has_value()) << cap.dump();
  const auto first_bytes = SmallDisk::expected(kMiB);
  ASSERT_EQ(app::testing::slurp(*first), first_bytes);
  char mark[32] = {};
  EXPECT_EQ(::getxattr(first->c_str(), std::string(kZoneAttribute).c_str(), mark, sizeof mark), 26)
      << "this tmpfs keeps no user attributes";

  // Too large for the spool: the writer meets the full disk.
  EXPECT_FALSE(disk.receive(2, "big.bin", 6 * kMiB).has_value());
  EXPECT_TRUE(wait_until([&] {
    return cap.contains(log::Level::Warn, kLogTarget, kSpoolWriteFailed, {{"e", kNoSpace}});
  })) << cap.dump();
  EXPECT_TRUE(wait_until([&] { return home.spools().empty(); }));
  EXPECT_FALSE(stdfs::exists(dest / "big.bin"));

  // The spool fits, the finished copy does not.
  EXPECT_FALSE(disk.receive(3, "mid.bin", 5 * kMiB / 2).has_value());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kStoreFailed,
                           {{"name", "mid.bin"}, {"folder", dest.string()}, {"e", kNoSpace}}))
      << cap.dump();
  EXPECT_TRUE(wait_until([&] { return home.spools().empty(); }));

  EXPECT_TRUE(files_ending(dest, ".part").empty());
  EXPECT_FALSE(stdfs::exists(dest / "mid.bin"));
  EXPECT_EQ(app::testing::slurp(*first), first_bytes);

  // The space came back.
  auto after = disk.receive(4, "after.bin", kMiB);
  ASSERT_TRUE(after.has_value()) << cap.dump();
  EXPECT_EQ(app::testing::slurp(*after), first_bytes);
  EXPECT_TRUE(wait_until(counters_at_rest));
}

}  // namespace
}  // namespace kestrune::app::files
