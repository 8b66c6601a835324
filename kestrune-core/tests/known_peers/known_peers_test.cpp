// Pinned host keys: entry keys, the save rules, damaged files that must not
// cost pins, forget, the process-wide lock and the pin taken after a connect.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "config/support.hpp"
#include "kestrune-core/known_peers/known_peers.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"
#include "service/auth/support/auth_pair.hpp"
#include "kestrune-core/connection/node_core.hpp"

namespace kestrune::core::known_peers {
namespace {

using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_plain;

// The first byte is fixed at 0xAB so that the hex form contains letters. Without it key_of(1)
// would be digits only, and the upper case test would compare a string with itself. The remaining
// bytes keep keys with different b apart.
Key key_of(std::uint8_t b) {
  Key k{};
  k.fill(b);
  k[0] = 0xAB;
  return k;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class KnownPeers : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::filesystem::path file = file_path(dir.path());

  // Returns the stored entries as they are, marks included, where lookup() gives the interpreted
  // pin. An unreadable table is reported as a failure and then treated as empty, so the calling
  // test carries on.
  Table table() {
    auto t = config::known_peers::read(read_file(file));
    EXPECT_TRUE(t.ok());
    return t.ok() ? t.value() : Table{};
  }
};

TEST(EntryKey, TrimsAndLowerCasesAsciiOnly) {
  EXPECT_EQ(entry_key("  Relay.Example.NET:7000 ", 42), "relay.example.net:7000/42");
  // The tab and newline are trimmed and R, L, A and Y are lowered, but É is not ASCII and keeps
  // its case.
  EXPECT_EQ(entry_key("\tRÉLAY\n", 123456789), "rÉlay/123456789");
  EXPECT_EQ(entry_key("relay", 0), "relay/0");
  EXPECT_EQ(entry_key("relay", 4294967295u), "relay/4294967295");
}

TEST_F(KnownPeers, FirstSaveAddsThePinAndItsMark) {
  save(dir.path(), " My Relay ", 42, key_of(1), true);
  // One save makes two entries: the key in hex under "my relay/42", and a mark under the same name
  // with "#v6" added. lookup() joins them into one Pin, whose second member says whether the mark
  // was there.
  EXPECT_EQ(table(), (Table{{"my relay/42", to_hex(key_of(1))}, {"my relay/42#v6", std::string(kVersionMarkValue)}}));
  EXPECT_EQ(lookup(dir.path(), "MY RELAY", 42), (Pin{key_of(1), true}));
  save(dir.path(), "my relay", 43, key_of(2), false);
  EXPECT_EQ(lookup(dir.path(), "my relay", 43), (Pin{key_of(2), false}));
  EXPECT_FALSE(table().contains("my relay/43#v6"));
}

TEST_F(KnownPeers, SavesThatChangeNothingWriteNothing) {
  const std::string hex = to_hex(key_of(1));
  // Spaced out, so any rewrite (always compact) would show.
  const std::string stored = "{ \"r/1\" : \"" + hex + "\", \"r/1#v6\" : \"6\" }";
  struct Case {
    const char* name;
    Key key;
    bool v6;
  };
  // In the last case the stored pin wins: save() neither replaces it with a different key nor
  // touches its mark.
  const Case cases[] = {
      {"same key, mark present", key_of(1), true},
      {"same key, no mark asked", key_of(1), false},
      {"another key", key_of(2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_plain(file, stored);
    save(dir.path(), "r", 1, c.key, c.v6);
    EXPECT_EQ(read_file(file), stored);
  }
}

TEST_F(KnownPeers, VersionSixSessionAddsTheMarkToAnOlderPin) {
  write_plain(file, "{\"r/1\":\"" + to_hex(key_of(1)) + "\"}");
  // The pin was stored without a mark. Saving the same key from a version six session adds the
  // mark and leaves the pin.
  save(dir.path(), "r", 1, key_of(1), true);
  EXPECT_EQ(lookup(dir.path(), "r", 1), (Pin{key_of(1), true}));
}

TEST_F(KnownPeers, UpperCaseHexIsTheSamePinAndStillGetsItsMark) {
  const std::string up = upper(to_hex(key_of(1)));
  write_plain(file, "{\"r/1\":\"" + up + "\"}");
  EXPECT_EQ(lookup(dir.path(), "r", 1), (Pin{key_of(1), false}));
  save(dir.path(), "r", 1, key_of(1), true);
  // Keys are compared by value, not by spelling, so the upper case text counts as the same pin and
  // stays as written while the mark is added.
  EXPECT_EQ(table(), (Table{{"r/1", up}, {"r/1#v6", "6"}}));
  // And a different key still does not replace it.
  save(dir.path(), "r", 1, key_of(2), true);
  EXPECT_EQ(table().at("r/1"), up);
}

TEST_F(KnownPeers, MalformedValuesAreNoPinAndAreReplacedWithAWarning) {
  const std::string hex = to_hex(key_of(1));
  // A good value has 64 hex digits. These have 62, 63 and 65 characters, then 64 with one that is
  // not hex, then none.
  const std::string values[] = {hex.substr(0, 62), hex.substr(0, 63), hex + "0", hex.substr(0, 63) + "g", ""};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // The value of "other/1" is no valid pin either, yet it must survive: save() judges only the
    // entry it was asked for and carries the rest over.
    write_plain(file, "{\"r/1\":\"" + v + "\",\"other/1\":\"x\"}");
    EXPECT_FALSE(lookup(dir.path(), "r", 1));
    log::CaptureSink cap;
    save(dir.path(), "r", 1, key_of(3), false);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kMalformedPinLog, {{"peer", "r/1"}}));
    EXPECT_EQ(table(), (Table{{"r/1", to_hex(key_of(3))}, {"other/1", "x"}}));
  }
}

TEST_F(KnownPeers, MarkCountsOnlyWhenExactlySix) {
  // The mark is compared as a whole string, with no trimming or number parsing, so "6 " and "06"
  // leave the pin unmarked.
  for (const char* mark : {"6 ", "v6", "06", "", "true"}) {
    write_plain(file, "{\"r/1\":\"" + to_hex(key_of(1)) + "\",\"r/1#v6\":\"" + mark + "\"}");
    EXPECT_EQ(lookup(dir.path(), "r", 1), (Pin{key_of(1), false})) << mark;
  }
}

TEST_F(KnownPeers, DamagedOrUnreadableFilesAreNeverWrittenOver) {
  // In order: text that does not parse, an array at the top, a value that is not a string, invalid
  // UTF-8, and extra text after the object. Some of these contain a good pin for r/1, but one
  // fault makes the whole file damaged, so the look-up finds nothing.
  const std::string damaged[] = {
      "not json",
      "[\"r/1\"]",
      "{\"r/1\":\"" + to_hex(key_of(1)) + "\",\"n\":12}",
      std::string("{\"r/1\":\"\xff\xfe\"}"),
      "{\"r/1\":\"" + to_hex(key_of(1)) + "\"} trailing",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_plain(file, text);
    EXPECT_FALSE(lookup(dir.path(), "r", 1));
    log::CaptureSink cap;
    save(dir.path(), "r", 2, key_of(2), true);
    forget(dir.path(), "r", 1);
    EXPECT_EQ(read_file(file), text);
    EXPECT_GE(cap.count(log::Level::Warn, kLogTarget, kDamagedFileLog), 1u);
  }
  // Unreadable: the name is taken by a folder.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  save(dir.path(), "r", 2, key_of(2), true);
  EXPECT_TRUE(std::filesystem::is_directory(file));
  // A path that exists but cannot be read counts as Damaged. Reported as Missing, it would look
  // like a fresh start and invite a write.
  EXPECT_EQ(read(file).state, LoadState::Damaged);
}

TEST_F(KnownPeers, ADamagedFileIsSaidAtEveryConnectAtMostOnceASecond) {
  const std::string text = "{\"r/1\":\"" + to_hex(key_of(1)) + "\"";  // cut short
  write_plain(file, text);
  // Time moves only through advance(), so the one-second limit can be tested to the millisecond
  // without sleeping.
  platform::sim::ManualClock clock;
  log::CaptureSink cap;
  EXPECT_FALSE(lookup(dir.path(), "r", 1, clock));
  ASSERT_EQ(cap.count(log::Level::Warn, kLogTarget, kUnpinnedLog), 1u) << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kUnpinnedLog, {{"path", file.string()}}));
  EXPECT_TRUE(cap.find(log::Level::Warn, kLogTarget, kUnpinnedLog)->field("error").has_value());
  // One line per connect, not one per read: the look-up says nothing else.
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kDamagedFileLog), 0u);
  // A burst of connects is said once ...
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(lookup(dir.path(), "r", 1, clock));
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kUnpinnedLog), 1u);
  // ... a later one again.
  clock.advance(std::chrono::milliseconds(1));
  // 999 ms plus 1 ms is exactly one second after the first warning, and that is already enough for
  // the next.
  EXPECT_FALSE(lookup(dir.path(), "r", 2, clock));
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kUnpinnedLog), 2u);
  EXPECT_EQ(read_file(file), text);
  // Repaired, the pin is there again and nothing is said.
  write_plain(file, text + "}");
  cap.clear();
  // Moves well past the limit, so the silence that follows comes from the repaired file and not
  // from the limit.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(lookup(dir.path(), "r", 1, clock), (Pin{key_of(1), false}));
  EXPECT_TRUE(cap.of_target(kLogTarget).empty());
}

TEST_F(KnownPeers, AFailedWriteIsWarnedAndKeepsTheFile) {
  // A folder we may not write into. A process that writes anyway (root) gets
  // one that no one can write into: the top of /proc.
  const std::filesystem::path locked = dir / "locked";
  std::filesystem::create_directory(locked);
  write_plain(locked / kFileName, "{\"r/1\":\"" + to_hex(key_of(1)) + "\"}");
  // Read and execute without write: the file inside can still be opened and read, but no new file
  // can be created in the folder.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::filesystem::path folder = locked;
  {
    // Tries the permission instead of checking the user id. If the file opens, the process is not
    // bound by the folder's mode and /proc is used instead.
    std::ofstream probe(locked / "probe");
    if (probe) {
      std::filesystem::remove(locked / "probe");
      folder = "/proc";
      if (std::filesystem::exists(file_path(folder))) GTEST_SKIP() << "no folder here refuses our writes";
    }
  }
  log::CaptureSink cap;
  save(folder, "r", 2, key_of(2), true);
  const auto warned = cap.find(log::Level::Warn, kLogTarget, kSaveFailedLog);
  ASSERT_TRUE(warned) << cap.dump();
  EXPECT_FALSE(warned->field("error").value_or("").empty());
  EXPECT_FALSE(lookup(folder, "r", 2));
  // Only the locked folder was given a pin beforehand, so only there can the test show that the
  // failed save left it intact.
  if (folder == locked) {
    EXPECT_EQ(lookup(folder, "r", 1), (Pin{key_of(1), false}));
  }
  // Deleting a file needs write permission on its folder, so it is given back before the temporary
  // folder is cleaned up.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST_F(KnownPeers, MissingFileIsEmptyAndSilent) {
  log::CaptureSink cap;
  EXPECT_EQ(read(file).state, LoadState::Missing);
  EXPECT_FALSE(lookup(dir.path(), "r", 1));
  forget(dir.path(), "r", 1);
  // Forgetting an entry in a file that does not exist must not create one.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(cap.of_target(kLogTarget).empty());
}

TEST_F(KnownPeers, ForgetRemovesOnlyThisEntryAndWritesOnlyWhenFound) {
  const std::string hex = to_hex(key_of(1));
  // The uneven spacing makes any rewrite visible. "r/2#v6" is a mark without a pin, which forget()
  // has to remove too.
  const std::string stored = "{ \"r/1\":\"" + hex + "\", \"r/1#v6\":\"6\", \"r/2#v6\":\"6\", \"s/1\":\"" + hex + "\" }";
  write_plain(file, stored);
  forget(dir.path(), "r", 3);
  EXPECT_EQ(read_file(file), stored);
  forget(dir.path(), " R ", 1);
  EXPECT_EQ(table(), (Table{{"r/2#v6", "6"}, {"s/1", hex}}));
  forget(dir.path(), "r", 2);  // only its mark is there
  EXPECT_EQ(table(), (Table{{"s/1", hex}}));
  EXPECT_EQ(lookup(dir.path(), "s", 1), (Pin{key_of(1), false}));
}

TEST_F(KnownPeers, ConcurrentSavesAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        save(dir.path(), "r", static_cast<std::uint32_t>(t * kEach + i), key_of(static_cast<std::uint8_t>(t)), i % 2);
    });
  for (auto& th : threads) th.join();
  const Table t = table();
  for (int id = 0; id < kThreads * kEach; ++id) EXPECT_TRUE(t.contains("r/" + std::to_string(id))) << id;
}

// Four processes save a hundred pins each into one file, all at once: every
// pin lands (each read-modify-write holds the lock beside the file).
TEST_F(KnownPeers, FourWriterProcessesKeepEveryPin) {
  constexpr int kWriters = 4;
  constexpr int kEach = 100;
  // Id 999999 lies outside the 0 to 399 the writers use, so it shows whether entries from before
  // the race survive.
  save(dir.path(), "r", 999999, key_of(9), false);  // one there before
  // The pipe is a starting gate: no byte is ever sent, and the children wait in read() until the
  // write end is closed everywhere.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child inherits both ends and closes its copy of the write end first; while that stayed
    // open, read() could never report end of file. It leaves through _exit, so the test runner's
    // own cleanup does not run a second time in the child.
    if (pid == 0) {
      ::close(go[1]);
      char c = 0;
      if (::read(go[0], &c, 1) != 0) ::_exit(2);  // starts when the parent closes its end
      for (int i = 0; i < kEach; ++i)
        save(dir.path(), "r", static_cast<std::uint32_t>(w * kEach + i), key_of(static_cast<std::uint8_t>(w)), i % 2);
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // all of them go
  // One deadline for all four writers together, not sixty seconds each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const pid_t pid : writers) {
    int status = -1;
    // With WNOHANG waitpid returns 0 while the child is still running, so the loop can poll and
    // watch the deadline instead of blocking on a stuck writer.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "writer " << pid << " did not finish";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A writer that was killed did not exit normally, so it fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const Table t = table();
  int kept = 0;
  for (int id = 0; id < kWriters * kEach; ++id) kept += t.contains("r/" + std::to_string(id)) ? 1 : 0;
  EXPECT_EQ(kept, kWriters * kEach);
  EXPECT_TRUE(t.contains("r/999999"));
  // Id 1 comes from writer 0 with i = 1, which is odd, so its mark must have been saved along with
  // the pin.
  EXPECT_TRUE(t.contains("r/1#v6"));
}

class Remember : public service::auth::testing::AuthPair {
 protected:
  TempDir dir;
};

TEST_F(Remember, PinsTheSessionsPeerKeyAndVersion) {
  // The viewer side of the pair is what remember() is given; the key and the version come from its
  // session and are not passed in.
  service::auth::testing::SessionPair v6 = v6_pair(1);
  run(remember(dir.path(), " Relay ", 42, v6.viewer));
  EXPECT_EQ(lookup(dir.path(), "relay", 42), (Pin{public_of(2), true}));

  service::auth::testing::SessionPair v5 = v5_pair(2);
  run(remember(dir.path(), "relay", 43, v5.viewer));
  EXPECT_EQ(lookup(dir.path(), "relay", 43), (Pin{proto::PublicKey{}, false}));

  // The entry is gone: nothing is pinned.
  run([&]() -> boost::asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*viewer_node));
    // Removes the session under the state lock. v6.viewer still exists in the test, so the next
    // remember() shows that the session is looked up at the time of the call and that a missing
    // one pins nothing.
    state->sessions.erase(1);
  }());
  run(remember(dir.path(), "relay", 44, v6.viewer));
  EXPECT_FALSE(lookup(dir.path(), "relay", 44));
}

}  // namespace
}  // namespace kestrune::core::known_peers
