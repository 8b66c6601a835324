// The device identity key in a folder of its own (KESTRUNE_HOME): first start,
// damaged, unmovable, unreadable and unsavable files, links at its name and
// at its folder, its modes and owners, the folder's modes, two real processes
// loading one fresh folder (and one of another user), and the
// create-if-absent save.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/child.hpp"
#include "config/support.hpp"
#include "crypto/test_hex.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "kestrune-core/crypto/key_file.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/files.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::core::crypto {
namespace {

namespace stdfs = std::filesystem;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_plain;

// RFC 7748, section 6.1: Alice's private key and its public key.
constexpr std::string_view kVectorSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr std::string_view kVectorPublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Lets raw key bytes be written by write_key and compared with what read_file returns, since both
// sides of the test then deal in text.
std::string bytes_text(ByteView b) { return std::string(as_text(b)); }

// A key file as the program leaves one: 0600 (write_plain's follow the umask).
void write_key(const stdfs::path& p, std::string_view text, unsigned mode = 0600) {
  write_plain(p, text);
  // The mode replaces whatever the umask left, so a case's 0644 or 0400 is exactly what the loader
  // meets. It comes after the write because a 0400 file could no longer be opened for writing by a
  // user other than root.
  stdfs::permissions(p, stdfs::perms(mode));
}

bool running_as_root() { return ::geteuid() == 0; }

// Any number that is not root's will do: chown and setpriv take numeric ids, so no account with
// this id has to exist.
constexpr uid_t kOtherUid = 4321;

// Compared as a pair, so a test also notices when only the group of a file has been changed.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const Owner&, const Owner&) = default;
};
Owner owner_of(const stdfs::path& p) {
  struct stat st {};
  // lstat reports on the name itself, not on a link's target. A failed call gives an id pair that
  // no test case uses, so a vanished file fails the comparison instead of passing as root's.
  if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error code a missing folder lists as empty instead of throwing. Because every entry
  // is returned, comparing the whole set also catches a leftover temporary or backup, not just a
  // missing key.
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Each test gets a fresh home folder and a log capture. The members build on each other in
// declaration order: env needs home, key needs env, and folder and backup are derived from key, so
// they must not be reordered. Nothing is created at the key's path in advance; a test lays out the
// files itself, loads, then checks the returned identity, the log and the folder's contents.
class IdentityFile : public ::testing::Test {
 protected:
  TempDir home;
  // Answers just the home variable, with the temporary folder, and reports every other name as
  // unset, so the real environment of whoever runs the tests cannot shift the key's path.
  fs::EnvLookup env = [this](std::string_view name) -> std::optional<std::string> {
    if (name == fs::kHomeRootEnv) return home.path().string();
    return std::nullopt;
  };
  stdfs::path key = identity_key_path(env);
  stdfs::path folder = key.parent_path();
  stdfs::path backup = stdfs::path(key.string() + std::string(kIdentityBackupSuffix));
  log::CaptureSink cap;

  // Filtered by log target, so records from other parts of the program do not upset the exact
  // counts the tests make.
  std::vector<log::Record> records() { return cap.of_target(kIdentityLogTarget); }
  // Tests check this list for the expected warning and records() for silence, because records()
  // also shows messages at other levels.
  std::vector<log::Record> warnings() {
    auto all = records();
    std::erase_if(all, [](const log::Record& r) { return r.level != log::Level::Warn; });
    return all;
  }
};

TEST_F(IdentityFile, FirstStartSavesTheSecretAndTheNextLoadAgrees) {
  // The folder must be absent at the start, or the mode checks below would not show that loading
  // creates it as 0700.
  ASSERT_FALSE(stdfs::exists(folder));
  const Identity first = load_identity_key(key);
  EXPECT_TRUE(records().empty()) << cap.dump();

  ASSERT_TRUE(stdfs::is_regular_file(key));
  // The file is the bare 32-byte secret with no header or encoding; the public key is not stored
  // but derived again on each load.
  EXPECT_EQ(read_file(key), bytes_text(first.secret));
  EXPECT_EQ(stdfs::file_size(key), 32u);
  EXPECT_EQ(*platform::mode_of(key), 0600u);
  EXPECT_EQ(*platform::mode_of(folder), 0700u);
  EXPECT_EQ(names_in(folder), std::set<std::string>{std::string(kIdentityFileName)});

  // The second load has to come from the file: a freshly made key would differ from the first with
  // near certainty.
  const Identity second = load_identity_key(key);
  EXPECT_EQ(second.public_key, first.public_key);
  EXPECT_EQ(second.secret, first.secret);
  EXPECT_EQ(first.public_key, x25519_public(first.secret));
  EXPECT_TRUE(records().empty()) << cap.dump();
}

TEST_F(IdentityFile, ThePublishedVectorLoads) {
  write_key(key, bytes_text(test::hex(kVectorSecret)));
  const Identity id = load_identity_key(key);
  EXPECT_EQ(to_hex(id.secret), kVectorSecret);
  // Checked against a published value and not against x25519_public, so an error shared by the
  // loader and that function would still show.
  EXPECT_EQ(to_hex(id.public_key), kVectorPublic);
  EXPECT_TRUE(records().empty()) << cap.dump();
}

// Any length other than 32 counts as damage, with 31 and 33 testing both sides of the boundary.
// The damaged bytes must survive in the backup, since they may be all that is left of a user's
// key, and the new key must be saved so the device's identity stays the same from then on.
TEST_F(IdentityFile, DamagedFilesMoveAsideAndANewKeyIsSaved) {
  struct Case {
    const char* name;
    std::string content;
    bool older_backup;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"33 bytes", std::string(33, 'k'), false},
      {"33 bytes over an older backup", std::string(33, 'n'), true},
      {"31 bytes", std::string(31, 's'), false},
      {"a long file", std::string(5000, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one fixture, so both the folder and the captured log are cleared; otherwise a
    // backup or a warning from the previous case would be counted in this one.
    stdfs::remove_all(folder);
    write_key(key, c.content);
    if (c.older_backup) write_plain(backup, "an older damaged file");
    cap.clear();

    const Identity id = load_identity_key(key);

    const auto warns = warnings();
    ASSERT_EQ(warns.size(), 1u) << cap.dump();
    EXPECT_EQ(warns[0].message, kIdentityDamagedLog);
    EXPECT_EQ(warns[0].field("path"), key.string());
    EXPECT_EQ(warns[0].field("backup"), backup.string());
    // The logged length is the file's full size, so the 5000-byte case must report 5000 and not
    // the point at which a reader gave up.
    EXPECT_EQ(warns[0].field("len"), std::to_string(c.content.size()));
    EXPECT_EQ(records().size(), 1u);
    // In the cases with an older backup this also shows that the newer damaged file replaces it;
    // just one backup is kept.
    EXPECT_EQ(read_file(backup), c.content);
    EXPECT_EQ(read_file(key), bytes_text(id.secret));
    EXPECT_EQ(*platform::mode_of(key), 0600u);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"identity.key", "identity.key.bad"}));
    // A further load returns the same key, so the replacement was really saved. It runs after the
    // log checks because they count the records of a single load.
    EXPECT_EQ(load_identity_key(key).public_key, id.public_key);
  }
}

TEST_F(IdentityFile, ADamagedFileThatCannotMoveStaysAndEachLoadIsTemporary) {
  // A folder with something in it cannot be replaced by a rename.
  write_plain(backup / "keep", "x");
  write_key(key, std::string(33, 'd'));

  const Identity a = load_identity_key(key);
  const Identity b = load_identity_key(key);
  // Neither load could save, so each made a key of its own. The next check shows that a temporary
  // identity is still a matching pair of secret and public key.
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(a.public_key, x25519_public(a.secret));

  const auto warns = warnings();
  // One warning per load: the message is repeated every time, not suppressed after the first.
  ASSERT_EQ(warns.size(), 2u) << cap.dump();
  for (const auto& w : warns) {
    EXPECT_EQ(w.message, kIdentityStuckLog);
    EXPECT_EQ(w.field("path"), key.string());
    EXPECT_FALSE(w.field("error").value_or("").empty());
  }
  EXPECT_EQ(read_file(key), std::string(33, 'd'));
  EXPECT_EQ(read_file(backup / "keep"), "x");
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"identity.key", "identity.key.bad"}));
}

TEST_F(IdentityFile, AnUnreadableNameIsLeftAloneAndNothingIsWritten) {
  struct Case {
    const char* name;
    // Builds the obstacle at the key's name. The loop has just removed the folder, so each maker
    // also has to bring the parent folder back.
    void (*make)(const stdfs::path& key);
    std::set<std::string> names;
  };
  const Case cases[] = {
      // Tests run as root, so a mode cannot deny the read; a folder can.
      {"a folder", [](const stdfs::path& k) { write_plain(k / "inside", "x"); }, {"identity.key"}},
      {"a dangling symbolic link",
       [](const stdfs::path& k) {
         stdfs::create_directories(k.parent_path());
         stdfs::create_symlink(k.parent_path() / "elsewhere.key", k);
       },
       {"identity.key"}},
      {"a link to a real key",
       [](const stdfs::path& k) {
         // The target has a valid key length, so if this case is refused the cause is the link and
         // not the contents behind it.
         write_plain(k.parent_path() / "real.key", std::string(32, 'r'));
         stdfs::create_symlink(k.parent_path() / "real.key", k);
       },
       {"identity.key", "real.key"}},
      {"a FIFO", [](const stdfs::path& k) {
         stdfs::create_directories(k.parent_path());
         // An ordinary blocking open of a FIFO for reading waits for a writer, and none ever comes
         // here, so a loader that opened it that way would hang the test. The assertion leaves
         // just this lambda, not the whole test.
         ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0);
       },
       {"identity.key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder);
    c.make(key);
    cap.clear();
    // symlink_status looks at the link itself. A status that follows links would report the
    // dangling link as not found, and the later comparison could not tell whether it had been
    // replaced.
    const auto kind_before = stdfs::symlink_status(key).type();

    const Identity a = load_identity_key(key);
    const Identity b = load_identity_key(key);
    EXPECT_NE(a.public_key, b.public_key);

    const auto warns = warnings();
    ASSERT_EQ(warns.size(), 2u) << cap.dump();
    EXPECT_EQ(warns[0].message, kIdentityUnreadableLog);
    EXPECT_EQ(warns[0].field("path"), key.string());
    EXPECT_FALSE(warns[0].field("error").value_or("").empty());
    EXPECT_EQ(names_in(folder), c.names);
    EXPECT_EQ(stdfs::symlink_status(key).type(), kind_before);
    // Creating a file through the dangling link would make its target appear, so the target's
    // absence shows that nothing was written through it.
    EXPECT_FALSE(stdfs::exists(folder / "elsewhere.key"));
    if (c.names.contains("real.key")) {
      EXPECT_EQ(read_file(folder / "real.key"), std::string(32, 'r'));
    }
  }
}

TEST_F(IdentityFile, ASaveThatFailsIsLoggedAndTheKeyOnlyLastsThisRun) {
  // A config folder of another user is not ours to write a secret into.
  if (!running_as_root()) GTEST_SKIP() << "needs root: the folder is given to another user";
  stdfs::create_directories(folder);
  stdfs::permissions(folder, stdfs::perms(0755));
  // Root could write here whatever the mode, so the refusal has to come from comparing the
  // folder's owner with the running user.
  ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);

  const Identity a = load_identity_key(key);
  const Identity b = load_identity_key(key);
  EXPECT_NE(a.public_key, b.public_key);
  const auto warns = warnings();
  ASSERT_EQ(warns.size(), 2u) << cap.dump();
  EXPECT_EQ(warns[0].message, kIdentityUnsavedLog);
  EXPECT_EQ(warns[0].field("path"), key.string());
  EXPECT_FALSE(warns[0].field("error").value_or("").empty());
  // Empty also rules out a temporary file left over from the failed save.
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_EQ(*platform::mode_of(folder), 0755u) << "another user's folder keeps its mode";
}

// A key open to others is still the device's key: it is made private and
// used, once with a warning. Bits the owner lacked are never added.
TEST_F(IdentityFile, AKeyOpenToOthersIsMadePrivateAndUsed) {
  // The expected mode is the old one masked with 0600: 0644 becomes 0600, 0755 loses the owner's
  // execute bit too, and 0444 becomes 0400 because the owner had no write bit to keep.
  struct Case {
    unsigned mode;
    unsigned after;
  };
  const Case cases[] = {
      {0600, 0600}, {0400, 0400}, {0644, 0600}, {0640, 0600}, {0604, 0600},
      {0666, 0600}, {0755, 0600}, {0444, 0400}, {0660, 0600}, {0620, 0600},
  };
  const Bytes secret = test::hex(kVectorSecret);
  for (const auto& c : cases) {
    // The trace shows the mode in decimal, so a failure for 0644 is labelled 420.
    SCOPED_TRACE(std::to_string(c.mode));
    stdfs::remove_all(folder);
    write_key(key, bytes_text(secret), c.mode);
    // Fixes the folder's mode so that the key's own mode is the one thing that varies between
    // cases.
    stdfs::permissions(folder, stdfs::perms(0700));
    cap.clear();

    const Identity id = load_identity_key(key);

    EXPECT_EQ(to_hex(id.public_key), kVectorPublic);
    EXPECT_EQ(*platform::mode_of(key), c.after);
    EXPECT_EQ(read_file(key), bytes_text(secret));
    const auto warns = warnings();
    if (c.mode == c.after) {
      EXPECT_TRUE(records().empty()) << cap.dump();
    } else {
      ASSERT_EQ(warns.size(), 1u) << cap.dump();
      EXPECT_EQ(warns[0].message, kKeyFileTightenedLog);
      EXPECT_EQ(warns[0].field("path"), key.string());
      char found[8];
      // The log gives the mode found before tightening, as four octal digits: 0644 is written as
      // "0644", not "644" or the decimal 420.
      std::snprintf(found, sizeof found, "%04o", c.mode);
      EXPECT_EQ(warns[0].field("mode"), found);
    }
    // Once private it stays quiet.
    cap.clear();
    EXPECT_EQ(load_identity_key(key).public_key, id.public_key);
    EXPECT_TRUE(records().empty()) << cap.dump();
    EXPECT_EQ(names_in(folder), std::set<std::string>{"identity.key"});
  }
}

// A key file of another user is never used, changed or replaced: the device
// runs on a temporary identity and says why. Only the owner counts, not the group.
TEST_F(IdentityFile, AKeyOfAnotherUserIsRefused) {
  if (!running_as_root()) GTEST_SKIP() << "needs root: the key file is given to another user";
  // The rows separate owner from group: one has a foreign owner with root's group, another has
  // root as owner with a foreign group, and the latter alone is accepted. The 0644 row shows that
  // a foreign key is not tightened either.
  struct Case {
    const char* name;
    Owner owner;
    unsigned mode;
    bool refused;
  };
  const Case cases[] = {
      {"another owner, 0600", {kOtherUid, kOtherUid}, 0600, true},
      {"another owner, 0644", {kOtherUid, 0}, 0644, true},
      {"another owner, 0400", {kOtherUid, kOtherUid}, 0400, true},
      {"ours, another group", {0, kOtherUid}, 0600, false},
  };
  const Bytes secret = test::hex(kVectorSecret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder);
    write_key(key, bytes_text(secret), c.mode);
    stdfs::permissions(folder, stdfs::perms(0700));
    // Done after the contents and mode are in place, so the loader meets a complete, well-formed
    // key whose owner is the sole thing in question.
    ASSERT_EQ(::chown(key.c_str(), c.owner.uid, c.owner.gid), 0);
    cap.clear();

    const Identity a = load_identity_key(key);
    const Identity b = load_identity_key(key);

    EXPECT_EQ(owner_of(key), c.owner);
    EXPECT_EQ(*platform::mode_of(key), c.mode);
    EXPECT_EQ(read_file(key), bytes_text(secret));
    EXPECT_EQ(names_in(folder), std::set<std::string>{"identity.key"});
    // An accepted key must load silently as the published vector; the checks after this block are
    // for refused files, where both loads give different temporary keys.
    if (!c.refused) {
      EXPECT_EQ(to_hex(a.public_key), kVectorPublic);
      EXPECT_TRUE(records().empty()) << cap.dump();
      continue;
    }
    EXPECT_NE(to_hex(a.public_key), kVectorPublic);
    EXPECT_NE(a.public_key, b.public_key);
    const auto warns = warnings();
    ASSERT_EQ(warns.size(), 2u) << cap.dump();
    EXPECT_EQ(warns[0].message, kIdentityUnreadableLog);
    EXPECT_EQ(warns[0].field("path"), key.string());
    // The message ends with the owner's id and a closing bracket, here "4321)", so a user can see
    // whose file it is.
    EXPECT_EQ(warns[0].field("error"), std::string(kKeyOfAnotherUser) + std::to_string(kOtherUid) + ")");
  }
}

// The folder is opened without following a link: a key behind a linked
// folder is not read, and nothing is written through the link.
TEST_F(IdentityFile, AConfigFolderThatIsALinkIsNotFollowed) {
  struct Case {
    const char* name;
    bool key_behind;
    bool dangling;
  };
  const Case cases[] = {
      {"a link to a folder holding a key", true, false},
      {"a link to an empty folder", false, false},
      {"a dangling link", false, true},
  };
  const stdfs::path real = home.path() / "real";
  const Bytes secret = test::hex(kVectorSecret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link without following it, so the folder left as a link by the previous
    // case goes first and its target is removed separately.
    stdfs::remove_all(folder);
    stdfs::remove_all(real);
    stdfs::create_directories(folder.parent_path());
    if (!c.dangling) stdfs::create_directories(real);
    // Written by way of the real folder, before the link exists, so setting up the case does not
    // itself depend on following the link.
    if (c.key_behind) write_key(real / kIdentityFileName, bytes_text(secret));
    stdfs::create_directory_symlink(real, folder);
    cap.clear();

    const Identity a = load_identity_key(key);
    const Identity b = load_identity_key(key);

    EXPECT_NE(to_hex(a.public_key), kVectorPublic);
    EXPECT_NE(a.public_key, b.public_key);
    const auto warns = warnings();
    ASSERT_EQ(warns.size(), 2u) << cap.dump();
    EXPECT_EQ(warns[0].message, kIdentityUnreadableLog);
    EXPECT_EQ(warns[0].field("error"), kKeyFolderIsLink);
    // The link must survive both loads: replacing it with a real folder would also let a key be
    // saved, but would undo the user's layout.
    EXPECT_TRUE(stdfs::is_symlink(folder));
    if (c.dangling) {
      EXPECT_FALSE(stdfs::exists(real));
    } else if (c.key_behind) {
      EXPECT_EQ(names_in(real), std::set<std::string>{"identity.key"});
      EXPECT_EQ(read_file(real / kIdentityFileName), bytes_text(secret));
    } else {
      EXPECT_TRUE(names_in(real).empty());
    }
  }
}

// Saving closes the folder to others, as every secret's folder is, and
// never gives the owner a bit the user took away.
TEST_F(IdentityFile, TheFolderKeepsTheOwnersBitsTheUserSet) {
  // The expected mode is the old one masked with 0700: 0755, 0711 and 0777 all become 0700, while
  // 0500 stays 0500 and does not gain the write bit.
  struct Case {
    unsigned mode;
    unsigned after;
  };
  const Case cases[] = {{0700, 0700}, {0500, 0500}, {0755, 0700}, {0750, 0700}, {0711, 0700}, {0777, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    stdfs::permissions(folder, stdfs::perms(c.mode));
    cap.clear();

    const Identity id = load_identity_key(key);

    EXPECT_EQ(*platform::mode_of(folder), c.after);
    // For another user the 0500 folder would block the save, so the file and the silent log are
    // checked just for root; the folder's mode is checked for both.
    if (running_as_root()) {
      // Modes do not stop root: the key is saved all the same.
      EXPECT_TRUE(records().empty()) << cap.dump();
      EXPECT_EQ(read_file(key), bytes_text(id.secret));
    }
  }
}

// The same rules for a user other than root, in a process of that user:
// a read-only folder stays read-only (and the key unsaved), a key of this
// user open to others is tightened and used.
TEST_F(IdentityFile, AnotherUsersProcessKeepsItsReadOnlyFolderAndTightensItsKey) {
  if (!running_as_root()) GTEST_SKIP() << "needs root: the probe runs as another user";
  const std::string probe = std::string(KESTRUNE_BINARY_DIR) + "/kestrune-core/kestrune-identity-probe";
  // A missing probe fails the test because the build should provide it, while a missing setpriv on
  // the machine merely skips it.
  ASSERT_TRUE(stdfs::exists(probe)) << probe;
  if (!stdfs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  // The other user reaches its folder through the test's folders.
  stdfs::permissions(home.path(), stdfs::perms(0755));
  struct Case {
    const char* name;
    unsigned folder_mode;
    std::optional<unsigned> key_mode;  // a key of that user, or none
    unsigned folder_after;
    std::optional<unsigned> key_after;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"a read-only folder without a key", 0500, std::nullopt, 0500, std::nullopt,
       {std::string(kIdentityUnsavedLog)}},
      {"a key open to others", 0700, 0644u, 0700, 0600u, {std::string(kKeyFileTightenedLog)}},
      {"a private key in a read-only folder", 0500, 0600u, 0500, 0600u, {}},
  };
  const Bytes secret = test::hex(kVectorSecret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(home.path() / "config");
    stdfs::create_directories(folder);
    stdfs::permissions(folder.parent_path(), stdfs::perms(0755));
    if (c.key_mode) {
      write_key(key, bytes_text(secret), *c.key_mode);
      ASSERT_EQ(::chown(key.c_str(), kOtherUid, kOtherUid), 0);
    }
    ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
    stdfs::permissions(folder, stdfs::perms(c.folder_mode));
    const auto out = home.path() / "probe.out";
    // Output from the previous case must not be read as this one's if the probe writes nothing.
    stdfs::remove(out);

    // setpriv drops root's user, group and supplementary groups and then runs the probe, so the
    // folder's mode bits really bind it, unlike the loads made in this root process.
    auto child = kestrune::testing::Child::spawn({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
                                                  "--regid=" + std::to_string(kOtherUid), "--clear-groups", probe,
                                                  key.string()},
                                                 {}, out.string());
    ASSERT_TRUE(child.wait_exit(std::chrono::seconds(30)));
    std::istringstream lines(read_file(out));
    std::string public_hex;
    std::size_t count = 0;
    // The first line holds the public key in hex and the number of messages; the messages follow,
    // one to a line.
    lines >> public_hex >> count;
    std::string line;
    // Extraction with >> stops before the newline, so the rest of the first line is consumed here;
    // without this the message list would begin with an empty entry.
    std::getline(lines, line);
    std::vector<std::string> messages;
    while (std::getline(lines, line)) messages.push_back(line);
    EXPECT_EQ(messages, c.messages) << read_file(out);
    EXPECT_EQ(count, c.messages.size());

    EXPECT_EQ(*platform::mode_of(folder), c.folder_after);
    if (c.key_after) {
      EXPECT_EQ(public_hex, kVectorPublic);
      EXPECT_EQ(*platform::mode_of(key), *c.key_after);
      EXPECT_EQ(names_in(folder), std::set<std::string>{"identity.key"});
    } else {
      EXPECT_TRUE(names_in(folder).empty()) << "nothing is written into a folder its owner made read-only";
    }
  }
}

TEST_F(IdentityFile, WithoutADataFolderNothingLandsInTheWorkingFolder) {
  // With no data folder the path has nowhere proper to point, and a plain save could drop a secret
  // into whatever folder the program was started from.
  const stdfs::path fallback = fs::data_file_path(std::nullopt, kIdentityFileName);
  const auto before = names_in(".");
  // A key already lying in the working folder would make the comparison of listings below
  // meaningless, so the test stops at once.
  ASSERT_FALSE(before.contains(std::string(kIdentityFileName)));

  const Identity a = load_identity_key(fallback);
  const Identity b = load_identity_key(fallback);
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(names_in("."), before);
  const auto warns = warnings();
  ASSERT_EQ(warns.size(), 2u) << cap.dump();
  EXPECT_EQ(warns[0].message, kIdentityUnsavedLog);
  EXPECT_EQ(warns[0].field("path"), fallback.string());
  EXPECT_EQ(warns[0].field("error"), kNoDataFolderError);
}

// Two real processes released at once on a fresh folder.
TEST_F(IdentityFile, TwoProcessesLoadingAFreshFolderAgree) {
  const std::string probe = std::string(KESTRUNE_BINARY_DIR) + "/kestrune-core/kestrune-identity-probe";
  ASSERT_TRUE(stdfs::exists(probe)) << probe;
  // The outcome depends on how the two processes interleave, so the race is run eight times, each
  // on a folder that does not exist yet.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    stdfs::remove_all(home.path() / "config");
    int ready[2];
    int gate[2];
    // Each probe reports on this pipe that it has started. Close-on-exec keeps the ends out of the
    // children except for those named in the spawn call.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Nothing is written to this pipe: closing its last write end gives both readers end-of-file
    // at the same moment. A copy of gate[1] held by a child would keep the gate shut, so the
    // children are handed just the read end.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<kestrune::testing::Child> children;
    std::vector<stdfs::path> outputs;
    for (int i = 0; i < 2; ++i) {
      outputs.push_back(home.path() / ("probe-" + std::to_string(i) + ".out"));
      stdfs::remove(outputs.back());
      children.push_back(kestrune::testing::Child::spawn(
          {probe, key.string(), std::to_string(ready[1]), std::to_string(gate[0])}, {}, outputs.back().string(),
          {ready[1], gate[0]}));
      ASSERT_TRUE(children.back().running());
    }
    ::close(ready[1]);
    ::close(gate[0]);
    // Both are at the gate once each has written its byte.
    char seen[2];
    std::size_t got = 0;
    while (got < 2) {
      pollfd p{ready[0], POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 30'000), 0) << "a probe never reached the gate";
      // One read may return one byte or both, so the loop counts bytes and not reads.
      const ssize_t n = ::read(ready[0], seen + got, 2 - got);
      // Zero means end-of-file: both probes have gone without reporting. That can be seen because
      // the parent has closed its own copy of the write end.
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    ::close(gate[1]);
    ::close(ready[0]);

    std::vector<std::string> answers;
    for (std::size_t i = 0; i < children.size(); ++i) {
      ASSERT_TRUE(children[i].wait_exit(std::chrono::seconds(30)));
      std::istringstream line(read_file(outputs[i]));
      std::string public_hex;
      // Starts at -1 so that empty or cut-off output fails the check for zero warnings instead of
      // passing it.
      int warns = -1;
      line >> public_hex >> warns;
      EXPECT_EQ(warns, 0) << read_file(outputs[i]);
      answers.push_back(public_hex);
    }
    // 32 bytes make 64 hex digits. Without this check two empty answers would count as agreement.
    ASSERT_EQ(answers[0].size(), 64u);
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(names_in(folder), std::set<std::string>{std::string(kIdentityFileName)});
    const std::string stored = read_file(key);
    ASSERT_EQ(stored.size(), 32u);
    X25519Key stored_key{};
    std::copy(stored.begin(), stored.end(), stored_key.begin());
    // Agreement between the probes is not enough: the key they reported must also be the one on
    // disk, or the next start would bring a different identity.
    EXPECT_EQ(to_hex(x25519_public(stored_key)), answers[0]);
  }
}

// Uses the same folders but calls the save directly, without the load that would first move a
// damaged file aside or make a temporary key.
class IdentitySave : public IdentityFile {};

TEST_F(IdentitySave, AnExistingFileIsNeverReplaced) {
  // Seven bytes are no valid key, yet the save must still refuse: judging what is at the name is
  // the load's business, not the save's.
  write_plain(key, "keep me");
  const auto secret = test::filled<32>(7);
  auto saved = save_identity_key(key, secret);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(key), "keep me");
  EXPECT_EQ(names_in(folder), std::set<std::string>{"identity.key"});
}

TEST_F(IdentitySave, ADanglingLinkAtTheNameIsNotWrittenThrough) {
  stdfs::create_directories(folder);
  // An existence check that follows links would call this name free, so the save has to treat the
  // link itself as something already there.
  stdfs::create_symlink(folder / "target.key", key);
  auto saved = save_identity_key(key, test::filled<32>(7));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), std::errc::file_exists);
  EXPECT_FALSE(stdfs::exists(folder / "target.key"));
  EXPECT_TRUE(stdfs::is_symlink(key));
  EXPECT_EQ(names_in(folder), std::set<std::string>{"identity.key"});
}

// This and the next two functions take the place of the hard-link step and fail with a fixed
// error, so the fallback can be tested on a disk that does support links.
Result<void, std::error_code> no_links_here(const stdfs::path&, const stdfs::path&) {
  return err(std::error_code(EPERM, std::system_category()));
}
Result<void, std::error_code> unsupported_here(const stdfs::path&, const stdfs::path&) {
  return err(std::error_code(EOPNOTSUPP, std::system_category()));
}
// An error that does not mean links are unavailable; it has to reach the caller and must not start
// the rename fallback.
Result<void, std::error_code> broken_disk(const stdfs::path&, const stdfs::path&) {
  return err(std::error_code(EIO, std::system_category()));
}

TEST_F(IdentitySave, WithoutHardLinksTheTemporaryIsRenamedOnlyWhileTheNameIsFree) {
  const auto secret = test::filled<32>(9);
  struct Case {
    const char* name;
    detail::HardLink link;
    const char* existing;  // content already at the name, or null
    // The zero value stands for no error, which is how the loop below tells the cases that should
    // succeed from the others.
    std::errc want;        // {} for success
  };
  const Case cases[] = {
      {"EPERM, name free", &no_links_here, nullptr, std::errc{}},
      {"EOPNOTSUPP, name free", &unsupported_here, nullptr, std::errc{}},
      {"EPERM, name taken", &no_links_here, "theirs", std::errc::file_exists},
      {"another link error", &broken_disk, nullptr, std::errc::io_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder);
    if (c.existing) write_plain(key, c.existing);
    // This overload takes the link step as an argument. A rename replaces an existing file, unlike
    // a hard link, so the fallback must find the name free first; the "theirs" case checks that.
    auto saved = detail::save_identity_key(key, secret, c.link);
    if (c.want == std::errc{}) {
      EXPECT_TRUE(saved.ok());
      EXPECT_EQ(read_file(key), bytes_text(secret));
      EXPECT_EQ(*platform::mode_of(key), 0600u);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), c.want);
      if (c.existing) {
        EXPECT_EQ(read_file(key), c.existing);
      }
    }
    // The temporary's name is gone in every case.
    std::set<std::string> want;
    if (c.existing || c.want == std::errc{}) want.insert("identity.key");
    EXPECT_EQ(names_in(folder), want);
  }
}

TEST(Identity, TheSecretIsKeptUnclampedAndThePublicKeyClampsIt) {
  const auto raw = test::filled<32>(0xFF);
  X25519Key clamped = raw;
  // Clamping as X25519 defines it, done by hand: the first byte goes from 0xFF to 0xF8, the last
  // from 0xFF to 0x3F and then 0x7F. All-ones input makes sure that the clamped and raw secrets
  // differ, so keeping the raw one is visible.
  clamped[0] &= 0xF8;
  clamped[31] &= 0x3F;
  clamped[31] |= 0x40;
  const Identity id = Identity::from_secret(raw);
  EXPECT_EQ(id.secret, raw);
  EXPECT_EQ(id.public_key, x25519_public(clamped));
  EXPECT_EQ(Identity::from_secret(clamped).public_key, id.public_key);
}

TEST(Identity, GenerateDrawsItsSecretFromTheSource) {
  platform::sim::ScriptedRandom source;
  const Bytes secret = test::hex(kVectorSecret);
  // Exactly 32 bytes are supplied. The first generate must use them all and ask for no more, and
  // the second finds none left and ends the process, which shows that no other source steps in.
  source.push(secret);
  const Identity id = Identity::generate(source);
  EXPECT_EQ(to_hex(id.secret), kVectorSecret);
  EXPECT_EQ(to_hex(id.public_key), kVectorPublic);
  EXPECT_DEATH(Identity::generate(source), "ran dry");
  EXPECT_NE(Identity::generate().secret, Identity::generate().secret);
}

TEST(Identity, TheSecretIsZeroOnceTheRecordIsGone) {
  // The object lives in a buffer the test owns, so its bytes can still be inspected after the
  // destructor has run, with no allocator reusing the memory in between.
  alignas(Identity) unsigned char storage[sizeof(Identity)];
  auto* id = new (storage) Identity(Identity::from_secret(test::hex_array<32>(kVectorSecret)));
  // Taken while the object is alive, because its members may not be used afterwards; the final
  // check goes through the buffer instead.
  const auto offset = reinterpret_cast<unsigned char*>(id->secret.data()) - storage;
  // Called by hand because placement new has no matching delete here. The secret was not zero
  // before, so the zeros found next must come from the destruction.
  id->~Identity();
  EXPECT_TRUE(std::all_of(storage + offset, storage + offset + 32, [](unsigned char b) { return b == 0; }));
}

}  // namespace
}  // namespace kestrune::core::crypto
