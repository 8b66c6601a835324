// The private temporary folder in a test runtime folder: its first choice and
// clean-up, the refused bases (a link, a folder open to others, a folder of
// another user), a re-choice, and new files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "app/process/private_tmp.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"

namespace kestrune::app::private_tmp {
namespace {

namespace stdfs = std::filesystem;
namespace log = core::log;
using namespace std::chrono_literals;

// The tests reach the code under test only through env, so the folders below follow from
// KESTRUNE_HOME: the runtime folder is root/runtime/kestrune and the base is tmp inside it. Keep
// root declared before env, since members are initialised in order of declaration and env reads
// root.
struct Home {
  stdfs::path root = testing::test_dir();
  core::fs::EnvLookup env = testing::env_of({{"KESTRUNE_HOME", root.string()}});
  stdfs::path runtime() const { return root / "runtime" / "kestrune"; }
  stdfs::path base() const { return runtime() / "tmp"; }
  // A test that puts something in the base's place needs its parent first. The mode is set
  // outright because the one from create_directories depends on the umask.
  void make_runtime() const {
    stdfs::create_directories(runtime());
    stdfs::permissions(runtime(), stdfs::perms::owner_all, stdfs::perm_options::replace);
  }
};

// Writing the file sets its time to now, so the time is moved back only after the write.
void put_aged(const stdfs::path& file, std::chrono::hours age) {
  testing::put(file, "x");
  stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - age);
}

// lstat reports on a link itself and not on its target. The mask keeps the setuid, setgid and
// sticky bits too, so a comparison with 0700 also requires those to be clear.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// No make_runtime() here: the first dir() has to create the missing parents as well as the base.
TEST(PrivateFolderTest, TheFirstChoiceMakesTheBaseAndDeletesOnlyFilesOlderThanADay) {
  Home home;
  Folder fresh(home.env);
  auto made = fresh.dir();
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, home.base());
  EXPECT_EQ(mode_of(home.base()), 0700u);

  // A new process finds old and new files there.
  put_aged(home.base() / "old.sdp", 25h);
  // With 25h above, the two ages lie an hour on either side of the 24 hour limit, so the time the
  // test takes to run cannot tip the result.
  put_aged(home.base() / "new.sdp", 23h);
  stdfs::create_directory(home.base() / "sub");
  put_aged(home.base() / "sub" / "old-inside.sdp", 25h);
  // Must come after the file is put inside, because adding an entry renews the folder's own time.
  // At 48 hours the folder is past the limit, so it survives for being a folder and not for its
  // age.
  stdfs::last_write_time(home.base() / "sub", stdfs::file_time_type::clock::now() - 48h);
  stdfs::create_symlink(home.root / "elsewhere", home.base() / "old-link");
  // The choice is held in the Folder object, so a second object acts as a new process would and
  // does its own first choice with the clean-up.
  Folder next(home.env);
  ASSERT_EQ(next.dir().value(), home.base());
  EXPECT_FALSE(stdfs::exists(home.base() / "old.sdp"));
  EXPECT_TRUE(stdfs::exists(home.base() / "new.sdp"));
  EXPECT_TRUE(stdfs::exists(home.base() / "sub" / "old-inside.sdp"));
  // The target "elsewhere" is never made, so exists(), which follows links, would say false even
  // with the link in place.
  EXPECT_TRUE(stdfs::is_symlink(home.base() / "old-link"));

  // Only the first choice cleans.
  put_aged(home.base() / "old2.sdp", 25h);
  ASSERT_EQ(next.dir().value(), home.base());
  EXPECT_TRUE(stdfs::exists(home.base() / "old2.sdp"));
}

struct Refusal {
  const char* name;
  // A plain function pointer, so the lambdas in the table can capture nothing and get all they
  // need from Home. It runs after make_runtime() and before the Folder is made.
  void (*spoil)(const Home&);
  bool needs_root;
};

TEST(PrivateFolderTest, ABaseThatIsNotPrivateIsLeftAloneAndAFreshFolderIsUsed) {
  const Refusal cases[] = {
      {"a link to another folder",
       [](const Home& h) {
         stdfs::create_directories(h.root / "target");
         stdfs::create_directory_symlink(h.root / "target", h.base());
       },
       false},
      {"a folder open to everyone",
       [](const Home& h) {
         stdfs::create_directory(h.base());
         // The umask would trim the mode given by create_directory, so 0777 is set explicitly.
         stdfs::permissions(h.base(), stdfs::perms::all, stdfs::perm_options::replace);
       },
       false},
      {"a folder of another user",
       [](const Home& h) {
         stdfs::create_directory(h.base());
         // Mode 0700 leaves the owner as the only thing wrong with this folder.
         stdfs::permissions(h.base(), stdfs::perms::owner_all, stdfs::perm_options::replace);
         ASSERT_EQ(::chown(h.base().c_str(), 4242, 4242), 0);
       },
       true},
      {"a file", [](const Home& h) { testing::put(h.base(), "not a folder"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips just this case. GTEST_SKIP would leave the whole test and drop the cases after it.
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "[ skipped  ] " << c.name << ": giving a folder to another user needs root\n";
      continue;
    }
    Home home;
    home.make_runtime();
    c.spoil(home);
    // Has to be in place before write(), which makes the choice and so logs the refusal.
    log::CaptureSink cap;
    Folder folder(home.env);
    auto written = write("video", "sdp", as_bytes(std::string("v=0\r\n")), folder);
    ASSERT_TRUE(written.ok()) << written.error().message();
    const auto chosen = written->parent_path();
    // The fresh folder is a sibling of the refused base, still inside the runtime folder.
    EXPECT_EQ(chosen.parent_path(), home.runtime());
    EXPECT_TRUE(std::regex_match(chosen.filename().string(), std::regex("kestrune-[0-9a-f]{16}"))) << chosen;
    EXPECT_EQ(mode_of(chosen), 0700u);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kNotPrivate, {{"path", home.base().string()}}))
        << cap.dump();
    // Only the link case makes a target, and nothing may be written through the link into it. For
    // the other cases the first half is false, which also keeps is_empty from throwing on a
    // missing path.
    EXPECT_FALSE(stdfs::exists(home.root / "target") && !stdfs::is_empty(home.root / "target"));
    // The same folder while it stays.
    EXPECT_EQ(folder.dir().value(), chosen);
  }
}

TEST(PrivateFolderTest, AChosenFolderThatVanishedIsChosenAgainWithoutTheCleanUp) {
  Home home;
  home.make_runtime();
  stdfs::create_directories(home.root / "target");
  // The link makes the base unusable, so the first choice falls to a fresh folder.
  stdfs::create_directory_symlink(home.root / "target", home.base());
  Folder folder(home.env);
  const auto fresh = folder.dir().value();
  ASSERT_NE(fresh, home.base());

  // The base becomes usable, with an old file in it; the fresh folder goes.
  stdfs::remove(home.base());
  // The remove above took away only the link, not its target, so a real folder can now take the
  // name.
  stdfs::create_directory(home.base());
  stdfs::permissions(home.base(), stdfs::perms::owner_all, stdfs::perm_options::replace);
  // A first choice would delete a file of 25 hours; that it is still there afterwards shows that a
  // re-choice skips the clean-up.
  put_aged(home.base() / "old.sdp", 25h);
  stdfs::remove_all(fresh);
  EXPECT_EQ(folder.dir().value(), home.base());
  EXPECT_TRUE(stdfs::exists(home.base() / "old.sdp"));

  // Deleted outright: made again.
  stdfs::remove_all(home.base());
  EXPECT_EQ(folder.dir().value(), home.base());
  EXPECT_TRUE(stdfs::is_directory(home.base()));
}

TEST(PrivateFolderTest, NewFilesAreExclusiveOwnerOnlyAndHoldExactlyTheBytes) {
  Home home;
  Folder folder(home.env);
  // No bytes is valid input and gives an empty file, not an error.
  auto empty = write("video", "sdp", {}, folder);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(stdfs::file_size(*empty), 0u);
  EXPECT_EQ(mode_of(*empty), 0600u);
  EXPECT_TRUE(std::regex_match(empty->filename().string(), std::regex("video-[0-9a-f]{16}\\.sdp")));

  std::set<stdfs::path> made;
  std::mutex mu;
  std::vector<std::thread> writers;
  // The folder was already chosen by the write above, so the threads compete only for file names.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      // The temporary string lives until the end of this statement, so its bytes stay valid for
      // the whole call.
      auto p = write("video", "sdp", as_bytes(std::to_string(i)), folder);
      ASSERT_TRUE(p.ok());
      std::scoped_lock hold(mu);
      made.insert(*p);
    });
  }
  for (auto& t : writers) t.join();
  // Eight different paths show that no name was given out twice; eight different contents below
  // show that no writer overwrote another.
  EXPECT_EQ(made.size(), 8u);
  std::set<std::string> contents;
  for (const auto& p : made) contents.insert(testing::slurp(p));
  EXPECT_EQ(contents.size(), 8u);
}

// A fresh folder that fails the check right after it was made: the caller
// gets the folder's own text with the path, not only "Permission denied",
// and so does a writer; nothing is chosen.
TEST(PrivateFolderTest, AFreshFolderThatIsNotPrivateIsRefusedWithItsOwnText) {
  Home home;
  // The second argument takes the place of the privacy check. Answering false for every path, it
  // refuses the fresh folder as well as the base.
  Folder folder(home.env, [](const stdfs::path&) { return false; });
  log::CaptureSink cap;
  auto got = folder.dir();
  ASSERT_FALSE(got.ok());
  // The error still compares equal to the plain error code, so callers can branch on it while the
  // message carries the path.
  EXPECT_EQ(got.error(), std::errc::permission_denied);
  const std::regex text("new temp dir " + home.runtime().string() + "/kestrune-[0-9a-f]{16} is not private");
  EXPECT_TRUE(std::regex_match(got.error().message(), text)) << got.error().message();
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kNotPrivate));

  // The failed dir() left no choice behind, so this write tries again and fails the same way.
  auto written = write("video", "sdp", {}, folder);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(std::regex_match(written.error().message(), text)) << written.error().message();
  // A failure of the system keeps the system's own text.
  EXPECT_EQ((TmpError{std::make_error_code(std::errc::no_space_on_device), {}}).message(),
            std::make_error_code(std::errc::no_space_on_device).message());
}

}  // namespace
}  // namespace kestrune::app::private_tmp
