// The one-time password's proof and replacement, told to a sim page.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/auth/session_password.hpp"
#include "app/auth/throttle.hpp"
#include "app/auth/verify.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/shell/capability.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app {
namespace {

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
  shell::Bridge bridge{sim, shell::command_authority(), "k"};
  state::StateManager states;
  shell::AppHandle app;
  std::mutex mu;
  std::vector<std::string> payloads;
};

TEST_F(SessionPassword, AMatchInAnyCaseWithOrWithoutHyphensIsConsumedOnce) {
  for (const std::string candidate : {"abcd-efgh", "ABCDEFGH", "a-b-c-d-e-f-g-h"}) {
    set_password("abcd-efgh");
    const auto before = told().size();
    EXPECT_TRUE(session_password::rotate(app, candidate)) << candidate;
    const std::string fresh = password();
    EXPECT_NE(fresh, "abcd-efgh");
    EXPECT_EQ(fresh.size(), 9u);
    ASSERT_EQ(told().size(), before + 1);
    EXPECT_EQ(told().back(), "\"" + fresh + "\"");
    // The old password does not work a second time.
    EXPECT_FALSE(session_password::rotate(app, candidate));
  }
}

TEST_F(SessionPassword, NoMatchOrNoPasswordChangesNothing) {
  set_password("abcd-efgh");
  EXPECT_FALSE(session_password::rotate(app, "abcd-efgi"));
  EXPECT_FALSE(session_password::rotate(app, ""));
  EXPECT_FALSE(session_password::rotate(app, "abcd efgh"));
  EXPECT_EQ(password(), "abcd-efgh");
  set_password("");
  EXPECT_FALSE(session_password::rotate(app, ""));
  session_password::current(app);
  EXPECT_EQ(password(), "");
  EXPECT_TRUE(told().empty());
}

TEST_F(SessionPassword, CurrentReplacesASetPassword) {
  set_password("abcd-efgh");
  session_password::current(app);
  EXPECT_NE(password(), "abcd-efgh");
  EXPECT_EQ(told().size(), 1u);
}

// Books through the process's own tables, reset around the test.
TEST_F(SessionPassword, WrongGuessesLockThePeerRotateAndSwitchThePermanentPasswordOffOnce) {
  auth::auth_throttle().reset();
  states.get<state::AppState>().settings->with([](core::config::Config& c) { c.connect_password = "perm"; });
  set_password("abcd-efgh");
  std::vector<std::string> session_events;
  sim.listen("session", [&](const std::string& p) { session_events.push_back(p); });
  const std::string peer = "203.0.113.9:5000";
  using core::service::wire::SecretKind;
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
  for (int i = 0; i < 5; ++i) auth::note_wrong_password(app, "203.0.113.10:1", SecretKind::permanent);
  EXPECT_EQ(session_events.size(), 1u);
  auth::auth_throttle().reset();
}

TEST(PasswordsEqual, ComparesWholeTexts) {
  EXPECT_TRUE(passwords_equal("", ""));
  EXPECT_TRUE(passwords_equal("secret", "secret"));
  EXPECT_FALSE(passwords_equal("secret", "Secret"));
  EXPECT_FALSE(passwords_equal("secret", "secret "));
  EXPECT_FALSE(passwords_equal("", "x"));
}

}  // namespace
}  // namespace kestrune::app
