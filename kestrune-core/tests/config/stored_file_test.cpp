// Stored-file reads check what they open: a FIFO, a link to a device, a
// folder and a file above the size limit are each a clear error at once,
// and the file is left as it is.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/support.hpp"
#include "kestrune-core/config/account_file.hpp"
#include "kestrune-core/config/adapt_memory.hpp"
#include "kestrune-core/config/audit_queue.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/config/forward_ports.hpp"
#include "kestrune-core/config/session_links.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/config/tunnels.hpp"
#include "kestrune-core/known_peers/known_peers.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::core::config {
namespace {

using testing::TempDir;
using testing::write_plain;
namespace stdfs = std::filesystem;

// The read, on a thread of its own, waited for at most a few seconds: a
// read that hangs is a failure, not a hung test.
Result<std::string, std::error_code> read_at_once(const stdfs::path& p, std::size_t limit = kStoredFileLimit) {
  auto fut = std::async(std::launch::async, [p, limit] { return read_file_bytes(p, limit); });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the hung open go on: a writer opens and closes the FIFO.
    const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "the read of " << p << " did not come back";
    return err(std::make_error_code(std::errc::timed_out));
  }
  return fut.get();
}

TEST(StoredFileRead, AFifoAtTheNameIsRefusedAtOnceAndLeftThere) {
  TempDir dir;
  const stdfs::path fifo = dir / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_at_once(fifo);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), make_error_code(StoredFileError::NotRegularFile));
  EXPECT_EQ(r.error().message(), kNotRegularFileText);
  EXPECT_FALSE(is_missing_file(r.error()));
  EXPECT_TRUE(stdfs::is_fifo(fifo));
}

TEST(StoredFileRead, ALinkToADeviceOrAFolderIsRefused) {
  TempDir dir;
  stdfs::create_symlink("/dev/zero", dir / "zero.json");
  auto r = read_at_once(dir / "zero.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), make_error_code(StoredFileError::NotRegularFile));
  EXPECT_TRUE(stdfs::is_symlink(dir / "zero.json"));
  stdfs::create_directory(dir / "folder.json");
  r = read_at_once(dir / "folder.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), make_error_code(StoredFileError::NotRegularFile));
}

TEST(StoredFileRead, AboveTheLimitIsRefusedAndAtItIsRead) {
  TempDir dir;
  const stdfs::path big = dir / "tunnels.json";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kStoredFileLimit) + 1), 0);  // sparse
    ::close(fd);
  }
  auto r = read_at_once(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), make_error_code(StoredFileError::TooLarge));
  EXPECT_EQ(r.error().message(), kTooLargeText);
  EXPECT_EQ(stdfs::file_size(big), kStoredFileLimit + 1);
  stdfs::resize_file(big, kStoredFileLimit);
  r = read_at_once(big);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().size(), kStoredFileLimit);
  // A kind with a smaller limit.
  write_plain(dir / "small.json", "0123456789");
  EXPECT_EQ(read_at_once(dir / "small.json", 9).error(), make_error_code(StoredFileError::TooLarge));
  EXPECT_EQ(read_at_once(dir / "small.json", 10).value(), "0123456789");
}

TEST(StoredFileRead, ALinkToARegularFileIsReadAndAMissingFileIsMissing) {
  TempDir dir;
  write_plain(dir / "real.json", "{}");
  stdfs::create_symlink(dir / "real.json", dir / "config.json");
  EXPECT_EQ(read_at_once(dir / "config.json").value(), "{}");
  auto missing = read_at_once(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(is_missing_file(missing.error()));
}

// Through a record's reader: known_peers.json as a FIFO is a damaged file,
// said with the clear error, and not written over.
TEST(StoredFileRead, ARecordsReaderTellsWhyAtOnce) {
  TempDir dir;
  const stdfs::path file = core::known_peers::file_path(dir.path());
  stdfs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  log::CaptureSink cap;
  auto fut = std::async(std::launch::async, [&] { return core::known_peers::read(file).state; });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), core::known_peers::LoadState::Damaged);
  EXPECT_TRUE(cap.contains(log::Level::Warn, core::known_peers::kLogTarget, core::known_peers::kDamagedFileLog,
                           {{"error", kNotRegularFileText}}));
  EXPECT_TRUE(stdfs::is_fifo(file));
}

// Every record's loader, with a FIFO and a link to /dev/zero at its name,
// comes back at once with what it reads for an unreadable file, and the
// name still holds what was there.
TEST(StoredFileRead, EveryRecordsLoaderComesBackAtOnce) {
  struct Loader {
    std::string_view name;
    std::function<bool(const stdfs::path&)> reads_as_empty;
  };
  const Loader loaders[] = {
      {"config.json", [](const stdfs::path& p) { return load_config_at_start(p) == load_config_at_start({}); }},
      {"account.json", [](const stdfs::path& p) { return load_account_file(p) == AccountFile{}; }},
      {"tunnels.json", [](const stdfs::path& p) { return tunnels::load_file(p) == tunnels::FileData{}; }},
      {"audit_queue.json", [](const stdfs::path& p) { return audit::load_file(p).empty(); }},
      {"session_links.json", [](const stdfs::path& p) { return session_links::load_file(p).empty(); }},
      {"adapt-memory.json", [](const stdfs::path& p) { return adapt_memory::load_file(p).empty(); }},
      {"forwards.json", [](const stdfs::path& p) { return !remembered_port(p, "ssh").has_value(); }},
      {"known_peers.json",
       [](const stdfs::path& p) { return core::known_peers::read(p).state == core::known_peers::LoadState::Damaged; }},
  };
  for (const Loader& l : loaders) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(l.name) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
      TempDir dir;
      const stdfs::path file = dir / l.name;
      if (fifo) {
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      } else {
        stdfs::create_symlink("/dev/zero", file);
      }
      log::CaptureSink cap;  // known_peers warns
      auto fut = std::async(std::launch::async, [&] { return l.reads_as_empty(file); });
      if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        ADD_FAILURE() << "the loader did not come back";
        continue;
      }
      EXPECT_TRUE(fut.get());
      EXPECT_TRUE(fifo ? stdfs::is_fifo(file) : stdfs::is_symlink(file));
    }
  }
}

}  // namespace
}  // namespace kestrune::core::config
