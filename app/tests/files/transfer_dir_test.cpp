// The transfer folder: made in the local data folder for its owner only,
// never through a link planted at its name, and cleaned of day-old files
// at its first use.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/inbound_support.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::files {
namespace {

using namespace testing;
namespace log = core::log;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TransferFolderTest, ItLivesInTheLocalDataFolderForItsOwnerOnly) {
  ReceiveHome home;
  auto dir = home.folder->dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, home.root / "data" / core::fs::kAppIdentifier / kTransferFolderName);
  EXPECT_EQ(mode_of(*dir), 0700u);

  // Files of another process a day old go at the first use; newer ones stay.
  const auto old_spool = *dir / "receive-0000000000000001.part";
  const auto new_spool = *dir / "receive-0000000000000002.part";
  app::testing::put(old_spool, "x");
  app::testing::put(new_spool, "y");
  stdfs::last_write_time(old_spool, stdfs::file_time_type::clock::now() - 25h);
  auto next = make_transfer_folder(home.env);
  ASSERT_TRUE(next.dir().ok());
  EXPECT_FALSE(stdfs::exists(old_spool));
  EXPECT_TRUE(stdfs::exists(new_spool));

  auto made = create_temp_file(kSpoolPrefix, kSpoolExtension, next);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->parent_path(), *dir);
  EXPECT_EQ(mode_of(*made), 0600u);
}

TEST(TransferFolderTest, ALinkAtItsNameIsNeverFollowed) {
  ReceiveHome home;
  const auto elsewhere = home.root / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::permissions(elsewhere, stdfs::perms::owner_all, stdfs::perm_options::replace);
  const auto data = home.root / "data" / core::fs::kAppIdentifier;
  stdfs::create_directories(data);
  stdfs::create_directory_symlink(elsewhere, data / kTransferFolderName);
  log::CaptureSink cap;
  auto dir = home.folder->dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_NE(*dir, data / kTransferFolderName);
  EXPECT_EQ(dir->parent_path(), data);
  EXPECT_FALSE(stdfs::is_symlink(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, private_tmp::kLogTarget, private_tmp::kNotPrivate));
  ASSERT_TRUE(create_temp_file(kSpoolPrefix, kSpoolExtension, *home.folder).ok());
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

}  // namespace
}  // namespace kestrune::app::files
