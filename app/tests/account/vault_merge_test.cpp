/*
 * Checks how a remote map of saved passwords is merged into the device's password file. The later
 * time wins for each host; at equal times a password beats a deletion marker, and of two passwords
 * the one with the greater bytes wins. Markers older than 90 days are dropped after the winner is
 * chosen. Most tests go through a real file in a temporary folder with a clock they can set, so
 * they also cover untouched files, permissions, sealing and refusals. The pure map merge and the
 * cutoff are tested without a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/account/vault/merge.hpp"
#include "app/peer_passwords/store.hpp"
#include "common/testing/short_dir.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "support/env.hpp"

namespace kestrune::app::account::vault {
namespace {

namespace stdfs = std::filesystem;
using peer_passwords::Entry;
using peer_passwords::PasswordFile;
using peer_passwords::Store;

// Milliseconds in a day: 24 * 60 * 60 * 1000 = 86400000.
constexpr std::uint64_t kVmergeDay = 86400000ull;

Entry vmerge_pw(std::string p, std::uint64_t t) { return Entry{std::move(p), t, std::nullopt}; }
// An entry without a password records that the host's password was deleted at time t. It has to be
// kept for a while, or an older password from another device would bring the entry back.
Entry vmerge_marker(std::uint64_t t) { return Entry{std::nullopt, t, std::nullopt}; }

class VaultMerge : public ::testing::Test {
 protected:
  stdfs::path dir() const { return home_.path() / "config"; }
  stdfs::path file_path() const { return dir() / "peer_passwords.json"; }
  // The clock reads now_ on each call, so a test can change the time for a handle that already
  // exists. It captures the fixture, which must therefore outlive the handle.
  PasswordFile file(stdfs::path key = {}) const {
    return PasswordFile(file_path(), key.empty() ? dir() / "local_seal.key" : key, [this] { return now_->load(); });
  }
  std::string contents() const { return app::testing::slurp(file_path()); }

  kestrune::testing::ShortTempDir home_;
  // Day 100 puts the 90-day cutoff at day 10, leaving room for markers on both sides of it.
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(100 * kVmergeDay);
};

TEST_F(VaultMerge, Cases) {
  const std::uint64_t now = 100 * kVmergeDay;
  // Above 2^63, so as a signed number it would be negative and lose to a time of 1. The row using
  // it passes only with an unsigned comparison.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 1;
  struct Case {
    const char* name;
    Store local;
    Store remote;
    Store want;
    // Rows may set their own clock. One uses 5, which is less than the marker lifetime, so its
    // cutoff is 0 and even a marker at time 0 stays.
    std::uint64_t now = 100 * kVmergeDay;
  };
  // With the clock at day 100, a marker 91 days old has t at day 9, below the cutoff of day 10,
  // and goes. One exactly 90 days old sits on the cutoff and stays. Expiry comes after the
  // comparison: a remote marker at t 2 first beats the local password at t 1 and is then dropped
  // itself, so the result is empty. Passwords have no expiry. The pair "ab\x7f" and "ab\x80"
  // catches a comparison by signed char, where 0x80 would be negative and lose.
  const Case cases[] = {
      {"into an empty store", {}, {{"a", vmerge_pw("pw", 5)}}, {{"a", vmerge_pw("pw", 5)}}},
      {"an older remote", {{"a", vmerge_pw("local", 10)}}, {{"a", vmerge_pw("remote", 9)}}, {{"a", vmerge_pw("local", 10)}}},
      {"a newer remote", {{"a", vmerge_pw("local", 10)}}, {{"a", vmerge_pw("remote", 11)}}, {{"a", vmerge_pw("remote", 11)}}},
      {"tie: a password beats a local marker", {{"a", vmerge_marker(7)}}, {{"a", vmerge_pw("x", 7)}}, {{"a", vmerge_pw("x", 7)}}},
      {"tie: a remote marker loses", {{"a", vmerge_pw("x", 7)}}, {{"a", vmerge_marker(7)}}, {{"a", vmerge_pw("x", 7)}}},
      {"tie: two markers", {{"a", vmerge_marker(now)}}, {{"a", vmerge_marker(now)}}, {{"a", vmerge_marker(now)}}},
      {"tie: greater last byte remote", {{"a", vmerge_pw("abc", 3)}}, {{"a", vmerge_pw("abd", 3)}}, {{"a", vmerge_pw("abd", 3)}}},
      {"tie: greater last byte local", {{"a", vmerge_pw("abd", 3)}}, {{"a", vmerge_pw("abc", 3)}}, {{"a", vmerge_pw("abd", 3)}}},
      {"tie: bytes compare unsigned", {{"a", vmerge_pw("ab\x7f", 3)}}, {{"a", vmerge_pw("ab\x80", 3)}}, {{"a", vmerge_pw("ab\x80", 3)}}},
      {"tie: the longer of a prefix, remote", {{"a", vmerge_pw("ab", 3)}}, {{"a", vmerge_pw("abc", 3)}}, {{"a", vmerge_pw("abc", 3)}}},
      {"tie: the longer of a prefix, local", {{"a", vmerge_pw("abc", 3)}}, {{"a", vmerge_pw("ab", 3)}}, {{"a", vmerge_pw("abc", 3)}}},
      {"tie: equal passwords", {{"a", vmerge_pw("same", 3)}}, {{"a", vmerge_pw("same", 3)}}, {{"a", vmerge_pw("same", 3)}}},
      {"times compare unsigned", {{"a", vmerge_pw("local", 1)}}, {{"a", vmerge_pw("remote", big)}}, {{"a", vmerge_pw("remote", big)}}},
      {"a local marker 91 days old goes", {{"a", vmerge_marker(now - 91 * kVmergeDay)}}, {}, {}},
      {"a local marker 89 days old stays", {{"a", vmerge_marker(now - 89 * kVmergeDay)}}, {}, {{"a", vmerge_marker(now - 89 * kVmergeDay)}}},
      {"a marker exactly at the cutoff stays", {{"a", vmerge_marker(now - 90 * kVmergeDay)}}, {}, {{"a", vmerge_marker(now - 90 * kVmergeDay)}}},
      {"an expired remote marker is not taken", {{"b", vmerge_pw("x", 1)}}, {{"a", vmerge_marker(now - 91 * kVmergeDay)}}, {{"b", vmerge_pw("x", 1)}}},
      {"an expired remote marker still deletes an older password", {{"a", vmerge_pw("x", 1)}}, {{"a", vmerge_marker(2)}}, {}},
      {"an old password never goes", {{"a", vmerge_pw("x", 1)}}, {}, {{"a", vmerge_pw("x", 1)}}},
      {"a plain-form password at t 0 loses to a marker", {{"a", vmerge_pw("x", 0)}}, {{"a", vmerge_marker(now)}}, {{"a", vmerge_marker(now)}}},
      {"a clock before 90 days keeps every marker", {{"a", vmerge_marker(0)}}, {{"b", vmerge_marker(1)}}, {{"a", vmerge_marker(0)}, {"b", vmerge_marker(1)}}, 5},
      {"several at once", {{"a", vmerge_pw("1", 1)}, {"c", vmerge_pw("3", 3)}}, {{"b", vmerge_pw("2", 2)}, {"c", vmerge_marker(now)}},
       {{"a", vmerge_pw("1", 1)}, {"b", vmerge_pw("2", 2)}, {"c", vmerge_marker(now)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_path());
    *now_ = c.now;
    const auto f = file();
    // An empty local map writes nothing, so these rows also cover a merge into a file that does
    // not exist.
    if (!c.local.empty()) {
      ASSERT_TRUE(f.write_store(c.local).ok());
    }
    const bool existed = stdfs::exists(file_path());
    const std::string before = existed ? contents() : std::string();
    const auto mtime = existed ? stdfs::last_write_time(file_path()) : stdfs::file_time_type{};

    auto changed = merge_into(f, c.remote);
    ASSERT_TRUE(changed.ok()) << changed.error();
    // Dropping an expired local marker counts as a change too, even when the remote map is empty.
    EXPECT_EQ(changed.value(), c.want != c.local);
    EXPECT_EQ(f.load(), c.want);
    if (!changed.value()) {
      // Untouched: the same bytes and the same modification time (or still no file).
      EXPECT_EQ(stdfs::exists(file_path()), existed);
      if (existed) {
        EXPECT_EQ(contents(), before);
        // Equal bytes could also come from a rewrite with the same content; the modification time
        // tells the two apart.
        EXPECT_EQ(stdfs::last_write_time(file_path()), mtime);
      }
    }
    // The same remote map a second time changes nothing.
    auto again = merge_into(f, c.remote);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());
  }
}

TEST_F(VaultMerge, TheFileIsPrivateAndHoldsNoPasswordInTheClear) {
  const auto f = file();
  // Neither the folder nor the file exists yet, so the modes checked below are those the merge
  // itself gives them.
  ASSERT_TRUE(merge_into(f, {{"host", vmerge_pw("clear-text-pw", 5)}}).value());
  EXPECT_EQ(contents().find("clear-text-pw"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file_path().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(f.get("host"), "clear-text-pw");
}

// Two devices that merge the same maps in opposite order must end up equal, or they would never
// agree. Merging an input in again must change nothing. The fixed seed gives the same maps on
// every run.
TEST(VaultMergeMaps, EitherWayRoundTheSameWinner) {
  std::mt19937_64 rng(20261219);
  const auto random_map = [&] {
    Store m;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Up to 11 draws from 16 ids: two maps often share hosts, and an id drawn twice keeps its
      // last entry.
      const std::string id = "id" + std::to_string(rng() % 16);
      const std::uint64_t t = rng() % 4;  // small: many ties
      if (rng() % 3 == 0) {
        m[id] = vmerge_marker(t);
      } else {
        std::string p(1 + rng() % 3, 'a');
        // Short strings over three bytes make equal passwords and prefixes common, and 0xff brings
        // in a byte that a signed char would order wrongly.
        for (auto& ch : p) ch = static_cast<char>("ab\xff"[rng() % 3]);
        m[id] = vmerge_pw(p, t);
      }
    }
    return m;
  };
  for (int round = 0; round < 2000; ++round) {
    const Store a = random_map(), b = random_map();
    // No time lies below a cutoff of 0, so expiry plays no part and only the choice of winner is
    // tested.
    const Store ab = merge_maps(a, b, 0), ba = merge_maps(b, a, 0);
    ASSERT_EQ(ab, ba) << round;
    ASSERT_EQ(merge_maps(ab, b, 0), ab) << round;
    ASSERT_EQ(merge_maps(ab, a, 0), ab) << round;
  }
}

TEST_F(VaultMerge, TenThousandEntries) {
  Store local, remote;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = "host-" + std::to_string(i);
    local[id] = vmerge_pw("local-" + std::to_string(i), 10);
    // Even hosts exist on both sides. Multiples of 4 have time 11 and beat the local 10, the other
    // even ones have 9 and lose: host-0 becomes remote-0, host-2 stays local-2, and host-1 has no
    // remote entry at all.
    if (i % 2 == 0) remote[id] = vmerge_pw("remote-" + std::to_string(i), i % 4 == 0 ? 11 : 9);
  }
  const auto f = file();
  ASSERT_TRUE(f.write_store(local).ok());
  ASSERT_TRUE(merge_into(f, remote).value());
  const Store got = f.load();
  ASSERT_EQ(got.size(), 10000u);
  EXPECT_EQ(got.at("host-0").p, "remote-0");
  EXPECT_EQ(got.at("host-2").p, "local-2");
  EXPECT_EQ(got.at("host-1").p, "local-1");
  EXPECT_FALSE(merge_into(f, remote).value());
}

// A store that cannot be read must not be taken for an empty one, since the merge would then write
// over passwords it never saw. Each case expects the same refusal and the path left as it was.
TEST_F(VaultMerge, AStoreThatCannotBeReadIsRefusedAndKept) {
  const Store remote{{"a", vmerge_pw("x", 5)}, {"gone", vmerge_marker(6)}};
  const std::string refusal(peer_passwords::kCannotSyncText);

  // A folder at the store's path.
  stdfs::create_directories(file_path());
  auto got = merge_into(file(), remote);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), refusal);
  EXPECT_TRUE(stdfs::is_directory(file_path()));
  stdfs::remove(file_path());

  // A FIFO: refused without blocking, and still a FIFO.
  ASSERT_EQ(::mkfifo(file_path().c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test.
  got = merge_into(file(), remote);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), refusal);
  EXPECT_TRUE(stdfs::is_fifo(file_path()));
  stdfs::remove(file_path());

  // Sealed under another user's key: the passwords do not open here.
  ASSERT_TRUE(file(home_.path() / "other.key").write_store({{"b", vmerge_pw("theirs", 3)}, {"c", vmerge_marker(2)}}).ok());
  // Kept to show that a refusal leaves the sealed bytes exactly as they were.
  const std::string sealed = contents();
  got = merge_into(file(), remote);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), refusal);
  EXPECT_EQ(contents(), sealed);

  // The same with this device's key unreadable.
  got = merge_into(file(home_.path() / "other.key" / "not-a-key"), remote);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), refusal);
  EXPECT_EQ(contents(), sealed);
  // Read through the store itself, the sealed text is kept, never a marker.
  EXPECT_TRUE(file().load().at("b").sealed.has_value());
}

// Unlike a store that cannot be read or opened, damaged text does not stop the merge: the file is
// renamed, and a new one is written from the remote map alone.
TEST_F(VaultMerge, AFileThatIsNotJsonIsMovedAsideThenReplaced) {
  const Store remote{{"a", vmerge_pw("x", 5)}};
  for (const std::string bad : {"{not json", "[1,"}) {
    app::testing::put(file_path(), bad);
    ASSERT_TRUE(merge_into(file(), remote).value());
    EXPECT_EQ(file().load(), remote);
    std::filesystem::remove(file_path());
  }
  // Both damaged files are kept, the first under ".bad".
  EXPECT_EQ(app::testing::slurp(dir() / "peer_passwords.json.bad"), "{not json");
  // The second damaged file must get a name of its own. If it took over ".bad", the first would be
  // lost and this count would be 1.
  int kept = 0;
  for (const auto& e : stdfs::directory_iterator(dir()))
    if (e.path().filename().string().starts_with("peer_passwords.json.bad")) ++kept;
  EXPECT_EQ(kept, 2);
}

TEST_F(VaultMerge, AMissingFileIsEmptyAndAFailedWriteReportsIt) {
  // Nothing to merge and no file: the result is "unchanged", and no empty file is created.
  EXPECT_FALSE(merge_into(file(), {}).value());
  EXPECT_FALSE(stdfs::exists(file_path()));
  // No key to protect the passwords with: nothing written in the clear.
  stdfs::create_directories(home_.path() / "key-folder");
  // The key path is a folder, so no key can be read or made there. The merge has to fail instead
  // of storing the password unsealed.
  auto got = merge_into(file(home_.path() / "key-folder"), {{"a", vmerge_pw("x", 5)}});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("cannot protect the saved passwords"), std::string::npos) << got.error();
  EXPECT_FALSE(stdfs::exists(file_path()));
}

TEST(VaultMergeItems, ThroughTheApplicationHandle) {
  const auto dir = app::testing::test_dir();
  shell::AppHandle app;
  app.env = app::testing::env_of({{"KESTRUNE_HOME", dir.string()}});
  const Store remote{{"a", vmerge_pw("x", 5)}, {"old", vmerge_marker(1)}};
  // At day 200 the cutoff is day 110, so the marker at t 1 has long expired and is left out, while
  // the password at t 5 is taken.
  auto got = merge_items(app, remote, [] { return 200 * kVmergeDay; });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got.value());
  // Opened separately from the same environment, which shows that merge_items wrote to the store
  // and key paths the rest of the application uses.
  const PasswordFile f(peer_passwords::store_path(app.env), core::crypto::local_seal_key_path(app.env));
  EXPECT_EQ(f.load(), (Store{{"a", vmerge_pw("x", 5)}}));
}

// The lifetime is 90 * 86400000 = 7776000000. For an earlier clock the cutoff stops at 0; a plain
// unsigned subtraction would wrap to a huge number and expire every marker. One millisecond past
// the lifetime gives 1.
TEST(VaultMergeCutoff, Values) {
  EXPECT_EQ(kMarkerLifetimeMs, 7776000000ull);
  EXPECT_EQ(marker_cutoff(0), 0u);
  EXPECT_EQ(marker_cutoff(7775999999ull), 0u);
  EXPECT_EQ(marker_cutoff(7776000000ull), 0u);
  EXPECT_EQ(marker_cutoff(7776000001ull), 1u);
}

}  // namespace
}  // namespace kestrune::app::account::vault
