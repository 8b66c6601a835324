// The session link store over a file of the test's own, on a clock the test
// sets, with the pages' events seen through the simulated shell.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/session_links/store.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/webview.hpp"
#include "support/env.hpp"

namespace kestrune::app::session_links {
namespace {

using namespace std::chrono_literals;

// Runs the link store on a real JSON file, with a clock that moves only when a test moves it. The
// fixture gives each store a path and a reader of that clock, and passes an app handle whose
// bridge leads to a simulated shell, where a listener gathers the events. Reports meant for the
// server land in a recording function, from a task of their own, so tests wait for them. A second
// store on the same path shows what a restart would find.
constexpr std::uint64_t kNow = 1'000'000;

Entry link(std::string id, std::string secret, std::uint64_t created, bool ask = false, std::uint64_t expires = kNow + 60'000) {
  Entry e;
  e.id = std::move(id);
  // Taken while `secret` still holds its text; the last assignment moves it into the entry.
  e.digest = secret_digest(secret);
  e.expires_at = expires;
  e.created_at = created;
  e.ask = ask;
  // Uses e.id because `id` has already been moved from. The secret is left out here: the list is
  // expected to append it after a "#" for as long as the store holds it.
  e.url = "https://links.test/l/" + e.id;
  e.secret = std::move(secret);
  return e;
}

class LinkStoreTest : public ::testing::Test {
 protected:
  LinkStoreTest() {
    dir_ = app::testing::test_dir();
    path_ = dir_ / "session_links.json";
    app_.shell = &sim_;
    app_.bridge = &bridge_;
    sim_.listen(std::string(kSessionLinksEvent), [this](const std::string& payload) {
      std::scoped_lock lock(mu_);
      events_.push_back(payload);
    });
    // Stands in for the server. The path is recorded before the failure flag is looked at, so a
    // refused report counts as made too, and the inner scope drops the lock before the coroutine
    // returns.
    set_server_call([this](shell::AppHandle, std::string path) -> core::runtime::Task<Result<void, std::string>> {
      {
        std::scoped_lock lock(mu_);
        calls_.push_back(path);
      }
      if (fail_calls_) co_return kestrune::err(std::string("no server"));
      co_return Result<void, std::string>{};
    });
  }
  // The installed function captures `this`, so it is taken out before the members it writes to are
  // destroyed.
  ~LinkStoreTest() override { set_server_call({}); }

  // Reads path_ at the time of the call, so a test that wants another file must change path_
  // first.
  LinkStore make() { return LinkStore(path_, [this] { return now_.load(); }); }
  std::size_t events() {
    std::scoped_lock lock(mu_);
    return events_.size();
  }
  // The report runs as a task of its own: waits (bounded) until `n` were made.
  std::vector<std::string> calls(std::size_t n) {
    // After ten seconds the list is returned as it stands, so a missing report fails the caller's
    // comparison instead of hanging the test. The sleep lies outside the lock to let the reporting
    // task in.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::scoped_lock lock(mu_);
        if (calls_.size() >= n || std::chrono::steady_clock::now() > until) return calls_;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  void write_file(std::string_view text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  // Atomic because two claiming threads may read the clock through their store at the same time.
  std::atomic<std::uint64_t> now_{kNow};
  platform::sim::SimShell sim_;
  shell::Bridge bridge_{sim_, shell::command_authority(), "k"};
  shell::AppHandle app_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> calls_;
  std::atomic<bool> fail_calls_{false};
};

// Creation times 10, 20, 10 must list as b, a, c: the newest first, then the two equal ones as
// they were added. The second store has only digests to go by, so it can admit a secret but can't
// rebuild a full link.
TEST_F(LinkStoreTest, ListsNewestFirstAndForgetsSecretsOnRestart) {
  {
    auto s = make();
    s.add(app_, link("aaaaaaaaaaaaaaaaaaaaaa", "secret-a", 10));
    s.add(app_, link("bbbbbbbbbbbbbbbbbbbbbb", "secret-b", 20));
    s.add(app_, link("cccccccccccccccccccccc", "secret-c", 10));
    const auto l = s.list(app_);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].id, "bbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_EQ(l[1].id, "aaaaaaaaaaaaaaaaaaaaaa") << "equal times keep their stored order";
    EXPECT_EQ(l[2].id, "cccccccccccccccccccccc");
    EXPECT_EQ(l[1].url, "https://links.test/l/aaaaaaaaaaaaaaaaaaaaaa#secret-a");
  }
  const std::string text = app::testing::slurp(path_);
  EXPECT_EQ(text.find("secret-a"), std::string::npos) << "the secret never reaches the file";
  // A claim is not part of the stored form, so a link in use when the program stops is free again
  // after the restart.
  EXPECT_EQ(text.find("claimed"), std::string::npos);
  auto again = make();
  const auto l = again.list(app_);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].url, std::nullopt);
  // A loaded link still admits by its secret.
  EXPECT_TRUE(again.claim_by_secret(app_, "secret-a").has_value());
}

// Follows one link through claim, release, second claim and use. Either kind of claim blocks both
// kinds, and the last argument of finish decides between giving the link back (false) and spending
// it (true).
TEST_F(LinkStoreTest, ClaimsAreExclusiveUntilFinished) {
  auto s = make();
  const std::string id = "aaaaaaaaaaaaaaaaaaaaaa";
  s.add(app_, link(id, "secret-a", 10, true));
  auto first = s.claim_by_id(app_, id);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ask);
  EXPECT_EQ(first->digest, secret_digest("secret-a"));
  EXPECT_FALSE(s.claim_by_id(app_, id)) << "in use";
  EXPECT_FALSE(s.claim_by_secret(app_, "secret-a")) << "in use";
  s.finish(app_, id, false);
  EXPECT_EQ(events(), 0u) << "a release tells nobody";
  EXPECT_FALSE(s.claim_by_secret(app_, "secret-b")) << "a wrong secret";
  EXPECT_FALSE(s.claim_by_secret(app_, ""));
  EXPECT_FALSE(s.claim_by_id(app_, ""));
  auto by_secret = s.claim_by_secret(app_, "secret-a");
  ASSERT_TRUE(by_secret.has_value());
  EXPECT_EQ(by_secret->id, id);
  // Spending the link removes it, sends one event and reports its use to the server; the release
  // above did none of these.
  s.finish(app_, id, true);
  EXPECT_TRUE(s.entries(app_).empty());
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(calls(1), std::vector<std::string>{"/v1/links/" + id + "/used"});
  // Releasing what is gone does nothing.
  s.finish(app_, id, false);
  // The entry is already gone, so even a finish that says "used" must not send a second event.
  s.finish(app_, id, true);
  EXPECT_EQ(events(), 1u);
}

// One thread claims by id and the other by secret, so both lookups have to check and mark the
// entry as one step. Twenty rounds give the threads more chances to overlap.
TEST_F(LinkStoreTest, TwoClaimsAtOnceOneWins) {
  auto s = make();
  const std::string id = "aaaaaaaaaaaaaaaaaaaaaa";
  for (int round = 0; round < 20; ++round) {
    s.add(app_, link(id, "secret-a", 10));
    std::atomic<int> won{0};
    std::thread a([&] { won += s.claim_by_id(app_, id).has_value(); });
    std::thread b([&] { won += s.claim_by_secret(app_, "secret-a").has_value(); });
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    // Removes the link while it is still claimed. The next round adds the same id and needs a
    // claim to succeed, so the old claim must not outlive the entry.
    s.remove(app_, id);
  }
}

TEST_F(LinkStoreTest, ExpiredLinksArePrunedUnlessClaimed) {
  auto s = make();
  s.add(app_, link("aaaaaaaaaaaaaaaaaaaaaa", "a", 1, false, kNow));
  EXPECT_FALSE(s.claim_by_id(app_, "aaaaaaaaaaaaaaaaaaaaaa")) << "expires_at equal to now";
  EXPECT_TRUE(s.entries(app_).empty());
  s.add(app_, link("bbbbbbbbbbbbbbbbbbbbbb", "b", 1, false, kNow + 5));
  ASSERT_TRUE(s.claim_by_id(app_, "bbbbbbbbbbbbbbbbbbbbbb"));
  // The clock is now five past the link's expiry at kNow + 5. Only the claim keeps the entry, and
  // the release below lets the next call prune it.
  now_ += 10;
  EXPECT_EQ(s.entries(app_).size(), 1u) << "a claimed link is never pruned";
  s.finish(app_, "bbbbbbbbbbbbbbbbbbbbbb", false);
  EXPECT_TRUE(s.entries(app_).empty());
  EXPECT_TRUE(make().entries(app_).empty()) << "the pruning was written";
}

TEST_F(LinkStoreTest, BadFilesGiveAnEmptyStore) {
  const std::vector<std::string> files = {
      R"({"links":[{"id":"a","digest":"d","expires_at":99999999999,"created_at":1,"url":"u"}]})",  // no "ask"
      R"({"links":[{"id":"a","digest":"d","expires_at":"x","created_at":1,"ask":true,"url":"u"}]})",
      R"({"links":[]} trailing)",
      "not json",
  };
  for (const auto& f : files) {
    write_file(f);
    EXPECT_TRUE(make().entries(app_).empty()) << f;
  }
  // The same entry with every field present and well typed does load, which shows that the files
  // above failed for their defects and not for the short id or digest.
  write_file(R"({"links":[{"id":"a","digest":"d","expires_at":99999999999,"created_at":1,"ask":true,"url":"u"}]})");
  EXPECT_EQ(make().entries(app_).size(), 1u);
}

TEST_F(LinkStoreTest, ClearWritesAnEmptyListAndTellsOnlyWhenSomethingWasLeft) {
  auto s = make();
  // Expires at kNow + 1 and the clock then moves to kNow + 5, so clear finds nothing live: it
  // still writes the empty list but sends no event.
  s.add(app_, link("aaaaaaaaaaaaaaaaaaaaaa", "a", 1, false, kNow + 1));
  now_ += 5;
  s.clear(app_);
  EXPECT_EQ(events(), 0u) << "only expired links";
  EXPECT_EQ(app::testing::slurp(path_), "{\n  \"links\": []\n}");
  s.add(app_, link("bbbbbbbbbbbbbbbbbbbbbb", "b", 1));
  s.clear(app_);
  EXPECT_EQ(events(), 1u);
}

// A spent link must stay spent even if the disk refuses the write. The store remembers that its
// file is behind, and a later operation, here a mere list, brings it up to date.
TEST_F(LinkStoreTest, AFailedWriteIsMadeGoodAtTheNextOperation) {
  const std::string id = "aaaaaaaaaaaaaaaaaaaaaa";
  const auto folder = dir_ / "sub";
  const auto moved = dir_ / "moved";
  path_ = folder / "session_links.json";
  make().add(app_, link(id, "a", 1));
  auto s = make();
  ASSERT_TRUE(s.claim_by_id(app_, id));
  // The folder is taken away and a plain file stands in its place: no write can succeed.
  std::filesystem::rename(folder, moved);
  { std::ofstream blocker(folder); }
  core::log::CaptureSink logs;
  s.finish(app_, id, true);
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, kLogTarget, kWriteFailedLog));
  EXPECT_TRUE(s.file_behind());
  EXPECT_EQ(calls(1).size(), 1u) << "the server is told all the same";
  EXPECT_EQ(LinkStore(moved / "session_links.json", [this] { return now_.load(); }).entries(app_).size(), 1u) << "the file is still behind";
  // The blocker has to go before the folder can take its name back. The file that returns with it
  // still holds the spent link.
  std::filesystem::remove(folder);
  std::filesystem::rename(moved, folder);
  // The next operation, whatever it is, writes the file again.
  s.list(app_);
  EXPECT_FALSE(s.file_behind());
  EXPECT_TRUE(make().entries(app_).empty()) << "the spent link does not come back after a restart";
}

TEST_F(LinkStoreTest, AFailedReportIsLogged) {
  fail_calls_ = true;
  core::log::CaptureSink logs;
  auto s = make();
  s.add(app_, link("aaaaaaaaaaaaaaaaaaaaaa", "a", 1));
  // The first removal finds the link and the second does not. Neither is reported to the server,
  // as the single recorded path further down shows.
  EXPECT_TRUE(s.remove(app_, "aaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(s.remove(app_, "aaaaaaaaaaaaaaaaaaaaaa"));
  s.add(app_, link("bbbbbbbbbbbbbbbbbbbbbb", "b", 1));
  ASSERT_TRUE(s.claim_by_id(app_, "bbbbbbbbbbbbbbbbbbbbbb"));
  s.finish(app_, "bbbbbbbbbbbbbbbbbbbbbb", true);
  EXPECT_EQ(calls(1), std::vector<std::string>{"/v1/links/bbbbbbbbbbbbbbbbbbbbbb/used"}) << "a revocation is not a use";
  // The path is recorded before the call returns its error, and the warning can only follow that
  // error, so having seen the call is not enough and the log is polled as well.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!logs.contains(core::log::Level::Warn, kLogTarget, kNotMarkedLog) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, kLogTarget, kNotMarkedLog));
}

}  // namespace
}  // namespace kestrune::app::session_links
