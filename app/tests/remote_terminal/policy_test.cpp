// The host-side terminal policy over a real registry, real settings and a
// real account state; the capability words that follow from it; and the
// hooks the host session hands the terminal host.

#include "app/remote_terminal/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/account/account.hpp"
#include "app/caps/stream_caps_reply.hpp"
#include "app/remote_terminal/host_hooks.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "support/env.hpp"

namespace kestrune::app::remote_terminal {
namespace {

constexpr std::uint64_t kSid = 7;

// Gives each test a handle over real settings and a real account state in a home folder of its
// own. Tests change the same state objects the policy reads, so nothing between the setting and
// the answer is faked.
class TerminalPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = app::testing::env_of({{"KESTRUNE_HOME", (app::testing::test_dir() / "home").string()}});
    states_.manage(state::AppState::create(env_));
    account::manage(states_, env_);
    // The handle holds a plain pointer to the fixture's manager, so it must not be used after the
    // fixture is gone.
    app_.states = &states_;
    app_.env = env_;
  }

  // Writes both switches on every call, so a case in a loop never inherits a value from the one
  // before.
  void settings(bool allow, bool guest_allow) {
    states_.get<state::AppState>().settings->with([&](core::config::Config& c) {
      c.allow_terminal = allow;
      c.guest_terminal = guest_allow;
    });
  }
  void guest(bool on) {
    // Sets the guest flag in the account's fields directly; no sign-in or sign-out takes place.
    account::state(app_).with([on](account::Account::Fields& f) { f.file.guest = on; });
  }

  core::fs::EnvLookup env_;
  state::StateManager states_;
  shell::AppHandle app_;
};

TEST_F(TerminalPolicy, ReasonsInTheirOrder) {
  struct Case {
    const char* name;
    std::optional<host::RegistryEntry> entry;
    bool allow_terminal = true;
    bool guest_terminal = false;
    bool guest = false;
    std::optional<std::string> reason;
  };
  // `new_registry_entry` has no parameter for game mode, so the flag is set on the finished entry.
  const auto entry = [](bool view_only, bool no_files, bool game) {
    auto e = host::new_registry_entry("123456789", 0, view_only, no_files);
    e.game_mode = game;
    return e;
  };
  // The rows fix which reason wins when several apply: view-only comes before game, and also
  // before everything else in the row that refuses on all counts. The last three rows show that
  // each setting serves one kind of user: the guest switch does not help an owner whose own switch
  // is off, and a guest with it on is allowed even though `allow_terminal` is false.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, true, false, false, "session"},
      {"allowed", entry(false, false, false), true, false, false, std::nullopt},
      {"view-only", entry(true, false, false), true, false, false, "view-only"},
      {"restricted", entry(false, true, false), true, false, false, "not-allowed"},
      {"game mode", entry(false, false, true), true, false, false, "game"},
      {"view-only in game mode", entry(true, false, true), true, false, false, "view-only"},
      {"everything refused", entry(true, true, true), false, false, false, "view-only"},
      {"turned off", entry(false, false, false), false, true, false, "off"},
      {"a guest by the guest setting", entry(false, false, false), true, false, true, "off"},
      {"a guest allowed", entry(false, false, false), false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row, so the row without an entry really finds none under `kSid`. The
    // settings and the guest flag live in the fixture and are set again each time.
    host::SessionRegistry registry;
    if (c.entry) registry.insert(kSid, *c.entry);
    settings(c.allow_terminal, c.guest_terminal);
    guest(c.guest);
    EXPECT_EQ(policy(app_, registry, kSid), c.reason);
  }
}

// This check takes only the handle, so it covers the settings and the account but none of a
// session's own flags.
TEST_F(TerminalPolicy, TheDefaultsAllowTheOwnerAndRefuseAGuest) {
  EXPECT_EQ(terminal_allowed(app_), std::nullopt);
  guest(true);
  EXPECT_EQ(terminal_allowed(app_), "off");
  // Without any state the defaults still decide.
  EXPECT_EQ(terminal_allowed(shell::AppHandle{}), std::nullopt);
}

TEST_F(TerminalPolicy, TheCapabilityWordsListTerminalExactlyWhenAllowed) {
  namespace wire = core::service::wire;
  struct Case {
    bool allow_terminal;
    bool guest;
    bool no_files;
    bool listed;
  };
  // The word is listed in the first case only. The others each take away one condition: the
  // owner's switch, being the owner, and the session's right to files.
  for (const auto& c : {Case{true, false, false, true}, Case{false, false, false, false},
                        Case{true, true, false, false}, Case{true, false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.allow_terminal << c.guest << c.no_files);
    settings(c.allow_terminal, false);
    guest(c.guest);
    const auto words = caps::host_features(caps::app_feature_sources(app_), c.no_files);
    // Counting, where a plain search would do for presence, also catches a word listed twice.
    EXPECT_EQ(std::count(words.begin(), words.end(), std::string(wire::kFeatureTerminal)), c.listed ? 1 : 0);
  }
}

TEST_F(TerminalPolicy, TheHooksFollowTheRegistryAndStartARealShell) {
  auto registry = std::make_shared<host::SessionRegistry>();
  registry->insert(kSid, host::new_registry_entry("123456789", 0, false, false));
  auto hooks = host_hooks(app_, registry, kSid, host::host_terminal_notice(app_, "123456789", kSid));
  EXPECT_EQ(hooks.policy(), std::nullopt);
  // Changed after the hooks were made: the same hook object must give the new answer, so the
  // policy is looked up at each call and not stored.
  registry->set_view_only(kSid, true);
  EXPECT_EQ(hooks.policy(), "view-only");

  auto wake = std::make_shared<core::runtime::Notify>();
  // The session is view-only by now and the shell still starts, so `spawn` does not ask the policy
  // itself; whoever uses the hooks has to call `policy` first.
  auto shell = hooks.spawn(80, 24, wake);
  ASSERT_TRUE(shell.ok()) << shell.error();
  EXPECT_GT((*shell)->pid(), 0u);
  // This keeps the shell's shared part alive past the reset below, so its thread count can still
  // be read.
  auto shared = (*shell)->shared();
  shell->reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The threads may end a little after the reset returns, so the count is polled for up to 3 s.
  while (shared->threads.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(shared->threads.load(), 0);
}

}  // namespace
}  // namespace kestrune::app::remote_terminal
