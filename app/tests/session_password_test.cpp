// The one-time password's proof and replacement, told to a sim page.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/commands/host_password_commands.hpp"
#include "kestrune-core/runtime/runtime.hpp"

#include "app/auth/session_password.hpp"
#include "app/auth/throttle.hpp"
#include "app/auth/verify.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/shell/capability.hpp"
#include "platform/sim/webview.hpp"
#include "app/tests/support/dispatch.hpp"

namespace kestrune::app {
namespace {

// Checks that the one-time password works once, is then replaced by a fresh one, and that the page
// hears of it through a "session-password" event carrying the new text. The fixture ties an app
// handle to a simulated shell, a bridge and managed state; tests set the password cell directly,
// which sends no event, and then compare the cell and the gathered payloads after each call. A
// derived fixture reaches the same cell through the page's commands, and one test goes through the
// process-wide tables of wrong guesses.
class SessionPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    states.manage(state::AppState::create());
    app.shell = &sim;
    app.bridge = &bridge;
    app.states = &states;
    platform::webview::WindowConfig c;
    c.label = "main";
    ASSERT_TRUE(sim.open_window(c));
    sim.listen("session-password", [this](const std::string& p) {
      std::scoped_lock lock(mu);
      payloads.push_back(p);
    });
  }
  std::string password() { return states.get<state::AppState>().session_password->get(); }
  void set_password(std::string pw) { states.get<state::AppState>().session_password->set(std::move(pw)); }
  // The payloads of the "session-password" events, as JSON text.
  std::vector<std::string> told() {
    std::scoped_lock lock(mu);
    return payloads;
  }

  platform::sim::SimShell sim;
  // Built from `sim`, so it has to be declared after it.
  shell::Bridge bridge{sim, shell::command_authority(), "k"};
  state::StateManager states;
  shell::AppHandle app;
  std::mutex mu;
  std::vector<std::string> payloads;
};

TEST_F(SessionPassword, CandidatesAreComparedWithoutDashesAndInAnyCase) {
  struct Case {
    std::string stored;
    std::string candidate;
    bool consumed;
  };
  // Both sides are compared in normalized form. "-a-b-c-d--e-f-g-h-" loses its dashes and becomes
  // "abcdefgh", as the stored text does, while "abcd efgh" keeps its blank and stays different. An
  // empty stored password matches nothing, not even an empty candidate.
  const std::vector<Case> cases{
      {"abcd-efgh", "abcd-efgh", true},
      {"abcd-efgh", "ABCD-EFGH", true},
      {"abcd-efgh", "aBcDeFgH", true},
      {"abcd-efgh", "abcdefgh", true},
      {"abcd-efgh", "-a-b-c-d--e-f-g-h-", true},
      {"abcd-efgh", "abcd efgh", false},
      {"abcd-efgh", " abcd-efgh", false},
      {"abcd-efgh", "abcd-efgi", false},
      {"abcd-efgh", "abcd-efg", false},
      {"abcd-efgh", "", false},
      {"abck-efgh", "abc\xE2\x84\xAA-efgh", true},  // the Kelvin sign lower-cases to "k"
      {"", "", false},
      {"", "abcd-efgh", false},
  };
  for (const auto& c : cases) {
    const std::string& candidate = c.candidate;
    set_password(c.stored);
    // Payloads add up over the cases, so each case measures from its own starting count.
    const auto before = told().size();
    EXPECT_EQ(session_password::consume(app, candidate), c.consumed) << c.stored << " / " << c.candidate;
    if (c.consumed) {
      const std::string fresh = password();
      EXPECT_NE(fresh, c.stored);
      // Eight characters and a dash, the same shape as "abcd-efgh".
      EXPECT_EQ(fresh.size(), 9u);
      ASSERT_EQ(told().size(), before + 1);
      EXPECT_EQ(told().back(), "\"" + fresh + "\"");
      // The old password does not work a second time.
      EXPECT_FALSE(session_password::consume(app, candidate)) << c.candidate;
    } else {
      EXPECT_EQ(password(), c.stored);
      EXPECT_EQ(told().size(), before);
    }
  }
}

TEST(SessionPasswordNormalize, DropsDashesAndLowerCasesUnicodeKeepingBlanks) {
  EXPECT_EQ(session_password::normalize_password("AB-CD ef-"), "abcd ef");
  // The input is a capital A with diaeresis and a capital sigma. A sigma that ends a word after a
  // letter lower-cases to its final form, so the mapping has to look at neighbours and not at one
  // character alone.
  EXPECT_EQ(session_password::normalize_password("\xC3\x84\xCE\xA3"), "\xC3\xA4\xCF\x82");  // final sigma
  EXPECT_EQ(session_password::normalize_password(" \t"), " \t");
}

TEST_F(SessionPassword, NoMatchOrNoPasswordChangesNothing) {
  set_password("abcd-efgh");
  EXPECT_FALSE(session_password::consume(app, "abcd-efgi"));
  EXPECT_EQ(password(), "abcd-efgh");
  set_password("");
  EXPECT_FALSE(session_password::consume(app, ""));
  // Refreshing an empty cell leaves it empty and tells nobody: with no password set, none is
  // created.
  session_password::refresh(app);
  EXPECT_EQ(password(), "");
  EXPECT_TRUE(told().empty());
}

// Eight hosts' connections presenting one password at once: one is admitted.
TEST_F(SessionPassword, ConcurrentConsumersAdmitExactlyOne) {
  for (int round = 0; round < 200; ++round) {
    set_password("abcd-efgh");
    std::atomic<int> wins{0};
    // Holds all eight threads at the start, so that they present the password together and not one
    // by one as they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (session_password::consume(app, "ABCD-EFGH")) wins.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    // Checked after the joins, so a failing round does not leave the test with threads still
    // running.
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }
  // One event per round: the seven losers of each round replace nothing and announce nothing.
  EXPECT_EQ(told().size(), 200u);
}

TEST_F(SessionPassword, RefreshReplacesASetPassword) {
  set_password("abcd-efgh");
  session_password::refresh(app);
  EXPECT_NE(password(), "abcd-efgh");
  EXPECT_EQ(told().size(), 1u);
}

// Books through the process's own tables, reset around the test.
TEST_F(SessionPassword, WrongGuessesLockThePeerRotateAndSwitchThePermanentPasswordOffOnce) {
  // The counts belong to the process, so guesses booked by earlier tests would shift the
  // thresholds checked below.
  auth::auth_throttle().reset();
  states.get<state::AppState>().settings->with([](core::config::Config& c) { c.connect_password = "perm"; });
  set_password("abcd-efgh");
  std::vector<std::string> session_events;
  sim.listen("session", [&](const std::string& p) { session_events.push_back(p); });
  const std::string peer = "203.0.113.9:5000";
  using core::service::wire::SecretKind;
  // The peer counts as locked from its fifth wrong guess on, so the answer is false for 1 to 4 and
  // true for 5 to 29. The loop stops one short of the thirtieth guess, which is the one that
  // switches the permanent password off.
  for (int i = 1; i <= 29; ++i) {
    EXPECT_EQ(auth::note_wrong_password(app, peer, SecretKind::permanent), i >= 5) << i;
  }
  EXPECT_TRUE(session_events.empty());
  // The twentieth wrong guess of the process replaced the one-time password.
  EXPECT_NE(password(), "abcd-efgh");
  EXPECT_EQ(told().size(), 1u);
  EXPECT_FALSE(auth::permanent_password_off());
  EXPECT_TRUE(auth::note_wrong_password(app, peer, SecretKind::permanent));
  EXPECT_TRUE(auth::permanent_password_off());
  ASSERT_EQ(session_events.size(), 1u);
  EXPECT_EQ(session_events[0], R"({"kind":"pw-locked","peer":"","sid":0,"detail":""})");
  // Five more guesses from another address bring the process to 35. The permanent password is
  // already off, so the pages are not told again.
  for (int i = 0; i < 5; ++i) auth::note_wrong_password(app, "203.0.113.10:1", SecretKind::permanent);
  EXPECT_EQ(session_events.size(), 1u);
  // Leaves no lock, count or switched-off password behind for tests that run later in this
  // process.
  auth::auth_throttle().reset();
}

// Unlike the one-time password's check, this one normalizes nothing: case and trailing blanks
// count, and two empty texts are equal.
TEST(PasswordsEqual, ComparesWholeTexts) {
  EXPECT_TRUE(passwords_equal("", ""));
  EXPECT_TRUE(passwords_equal("secret", "secret"));
  EXPECT_FALSE(passwords_equal("secret", "Secret"));
  EXPECT_FALSE(passwords_equal("secret", "secret "));
  EXPECT_FALSE(passwords_equal("", "x"));
}


// The two page commands, through a dispatcher as the page calls them.
class HostPasswordCommands : public SessionPassword {
 protected:
  void SetUp() override {
    // The base set-up comes first, because it creates the state that the commands work on.
    SessionPassword::SetUp();
    auto registry = std::make_shared<commands::Registry>();
    commands::register_host_password_commands(*registry);
    dispatcher.emplace(registry, core::runtime::executor(runtime), &runtime);
  }
  // Stops the runtime while the dispatcher, the state and the shell that its tasks may use still
  // exist.
  void TearDown() override { runtime.shutdown(); }

  // The answer's JSON text, or "failed: ..." for a refusal.
  std::string call(const std::string& command) {
    auto reply = app::testing::dispatch_command(*dispatcher, command, "{}", states.try_get<state::AppState>());
    auto r = app::testing::reply_within(reply, std::chrono::seconds(5));
    // A command that does not answer within five seconds becomes a text of its own, so the
    // comparison fails and names the cause.
    if (!r) return "unanswered";
    return r->ok ? r->json : "failed: " + r->json;
  }

  // Declared before the dispatcher that points to it, so it is destroyed after it.
  core::runtime::Runtime runtime{2, 1};
  std::optional<commands::Dispatcher> dispatcher;
};

TEST_F(HostPasswordCommands, SessionPasswordAnswersTheCellAndNewPasswordReplacesItSilently) {
  EXPECT_EQ(call("session_password"), "\"\"");
  const std::string made = call("new_password");
  ASSERT_EQ(made.size(), 11u) << made;  // nine characters in quotes
  // Index 0 is the opening quote and 1 to 4 are the first four characters, so the dash sits at 5.
  // The password itself is substr(1, 9).
  EXPECT_EQ(made[5], '-');
  EXPECT_EQ(password(), made.substr(1, 9));
  EXPECT_EQ(call("session_password"), made);
  // The page that asked has the new password in its answer, so no event goes out, unlike after a
  // consume.
  EXPECT_TRUE(told().empty());
  const std::string again = call("new_password");
  EXPECT_NE(again, made);
  EXPECT_EQ(call("session_password"), again);

  // After a consume the page reads the text the event carried.
  ASSERT_TRUE(session_password::consume(app, again.substr(1, 9)));
  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(call("session_password"), told().back());
}

}  // namespace
}  // namespace kestrune::app
