// The viewer's terminal commands through the command table, over play
// session records in the session table; the terminal window on the sim
// shell; the window-destroyed routing by label.

#include "app/remote_terminal/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/play/play_session.hpp"
#include "app/remote_terminal/window.hpp"
#include "app/shell/window_events.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "common/base64.hpp"
#include "kestrune-core/log/capture.hpp"
#include "app/tests/support/dispatch.hpp"

namespace kestrune::app::remote_terminal {
namespace {

using namespace std::chrono_literals;

// Wires one command table, one session table and one simulated shell together for a single test.
// Members are destroyed in reverse order of declaration, so the dispatcher goes first, while the
// registry, the handle, the state and the clock it may still reach are alive.
struct TermCommandsRig {
  TermCommandsRig() {
    states.manage(state);
    // The pointer to the state manager must be in the handle before the commands are registered
    // with it; a copy of the handle taken at registration would otherwise keep a null pointer.
    app = sim.handle();
    app.states = &states;
    register_terminal_commands(registry, app);
    // The dispatcher gets its own const copy of the table, so it has to be built after
    // registration: a command added to `registry` later would not be found through it.
    dispatcher = std::make_unique<commands::Dispatcher>(std::make_shared<const commands::Registry>(registry),
                                                        core::runtime::executor(), &core::runtime::process_runtime());
  }

  // A play session whose client has no task: the test reads its state.
  std::shared_ptr<play::TerminalClient> add_session(std::uint64_t id, bool has_terminal, bool view_only) {
    auto s = std::make_shared<play::PlaySession>();
    s->host_has_terminal = has_terminal;
    // The view-only flag goes in through the policy's own `accept`; a session without it keeps the
    // default policy, which lets a terminal open.
    if (view_only) (void)s->policy.accept(core::service::wire::SessionPolicy{true, 1});
    // Terminal numbers start at 21 for each client, which is why the first open in a test answers
    // 21.
    s->terminal_client = std::make_shared<play::TerminalClient>(millis, 21);
    // The session is filled in before it is inserted. The table and the caller then share one
    // client, so a test can look at what a command did to it.
    play::insert_session(*state, id, s);
    return s->terminal_client;
  }

  // Runs one command to its reply. The second half of the pair is the raw JSON, so a text answer
  // keeps its quotes and an empty one reads `null`. A reply that takes longer than 10 s throws, so
  // a hang fails the test and is never compared as an answer.
  std::pair<bool, std::string> call(std::string command, std::string args) {
    auto reply = app::testing::dispatch_command(*dispatcher, command, std::move(args), state);
    auto r = app::testing::reply_within(reply, 10s);
    if (!r) throw std::runtime_error("no answer");
    return {r->ok, std::move(r->json)};
  }

  // Declared first because `millis` is built on it and each terminal client is given `millis`.
  core::runtime::ManualClock clock;
  core::runtime::MillisClock millis{clock};
  std::filesystem::path root = testing::test_dir();
  // Initialised from `root` above and needed by `state` below, so these three keep their order.
  core::fs::EnvLookup env = testing::env_of({{"KESTRUNE_HOME", (root / "home").string()}});
  testing::SimApp sim{{"terminal-opened"}};
  state::StateManager states;
  std::shared_ptr<state::AppState> state = state::AppState::create(env);
  shell::AppHandle app;
  commands::Registry registry;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

// An error reaches the page as a JSON string, so the expected text gets its quotes here. Nothing
// is escaped: it suits only texts without quotes or backslashes.
std::pair<bool, std::string> term_err(std::string_view text) { return {false, "\"" + std::string(text) + "\""}; }
const std::pair<bool, std::string> kTermNull{true, "null"};

// Session 1 fails both checks at once, having no terminal and being view-only, and must get the
// no-terminal text; that fixes the order. Session 2 fails only the second check, and 99 is not in
// the table.
TEST(TerminalCommandsTest, LookupErrorsTestTheFeatureBeforeViewOnly) {
  TermCommandsRig rig;
  rig.add_session(1, false, true);
  rig.add_session(2, true, true);
  rig.add_session(3, true, false);
  struct Case {
    std::uint64_t id;
    std::pair<bool, std::string> want;
  };
  for (const Case& c : {Case{1, term_err("This computer has no remote terminal.")},
                        Case{2, term_err("The host allows viewing only.")},
                        Case{99, term_err("the session is not connected")}, Case{3, {true, "21"}}}) {
    const std::string id = std::to_string(c.id);
    EXPECT_EQ(rig.call("terminal_open", R"({"id":)" + id + R"(,"cols":80,"rows":24})"), c.want) << c.id;
    // Resize and input must refuse with the same texts as open. Session 3 is left out because its
    // expected answer, 21, is the number a successful open gives.
    if (!c.want.first) {
      EXPECT_EQ(rig.call("terminal_resize", R"({"id":)" + id + R"(,"term":21,"cols":80,"rows":24})"), c.want);
      EXPECT_EQ(rig.call("terminal_input", R"({"id":)" + id + R"(,"term":21,"data":"YQ=="})"), c.want);
    }
  }
}

TEST(TerminalCommandsTest, AFifthOpenAnswersTheLimitText) {
  TermCommandsRig rig;
  auto client = rig.add_session(3, true, false);
  // The four opens answer 21, 22, 23 and 24: numbers follow on from the client's start value.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.call("terminal_open", R"({"id":3,"cols":80,"rows":24})"), (std::pair<bool, std::string>{true, std::to_string(21 + i)}));
  EXPECT_EQ(rig.call("terminal_open", R"({"id":3,"cols":80,"rows":24})"), term_err("This session has 4 terminals open."));
  // The refused fifth open must not leave a half-made terminal in the count.
  EXPECT_EQ(client->terminal_count(), 4u);
}

TEST(TerminalCommandsTest, InputIsStrictBase64AndQueuesNothingWhenBad) {
  TermCommandsRig rig;
  auto client = rig.add_session(3, true, false);
  // Opened on the client directly, so that only the input command is under test.
  const std::uint32_t term = *client->open(80, 24);
  const std::string t = std::to_string(term);
  // One rule broken by each: missing padding, a character outside the alphabet, data after the
  // padding, and a line break. The last holds a backslash and an n in C++, which the JSON parser
  // turns into a real newline before the decoder sees it.
  for (const char* bad : {"YQ", "Y!==", "YQ==YQ==", "YQ=\\n="}) {
    const auto got = rig.call("terminal_input", R"({"id":3,"term":)" + t + R"(,"data":")" + std::string(bad) + "\"}");
    EXPECT_FALSE(got.first) << bad;
    EXPECT_EQ(got.second, "\"" + std::string(kBadBase64) + "\"") << bad;
  }
  // Nothing was queued: the whole 1 MiB is still free.
  EXPECT_EQ(client->input(term, Bytes(2 * 1'048'576, 'x')), 1'048'576u);
  // A full queue still answers null.
  EXPECT_EQ(rig.call("terminal_input", R"({"id":3,"term":)" + t + R"(,"data":"YWJj"})"), kTermNull);
  // An unknown terminal of a known session too.
  EXPECT_EQ(rig.call("terminal_input", R"({"id":3,"term":5,"data":"YWJj"})"), kTermNull);
}

// Open answers an error for session 99, but closing and reporting consumed bytes answer null, so a
// page that is late with either gets no error.
TEST(TerminalCommandsTest, CloseAndConsumedIgnoreUnknownIdsAndTheFlags) {
  TermCommandsRig rig;
  auto client = rig.add_session(2, true, true);
  // Opened before the host said view only: the page may still close it.
  const std::uint32_t term = *client->open(80, 24);
  EXPECT_EQ(rig.call("terminal_close", R"({"id":99,"term":1})"), kTermNull);
  EXPECT_EQ(rig.call("terminal_consumed", R"({"id":99,"term":1,"n":5})"), kTermNull);
  // Here the session exists but terminal 7 does not, since this client's numbers begin at 21.
  EXPECT_EQ(rig.call("terminal_consumed", R"({"id":2,"term":7,"n":5})"), kTermNull);
  EXPECT_EQ(rig.call("terminal_close", R"({"id":2,"term":)" + std::to_string(term) + "}"), kTermNull);
  // Closing: typed bytes are no longer taken.
  EXPECT_EQ(client->input(term, Bytes(3, 'x')), 0u);
}

// The session is view-only and its host has no terminal, yet the data still arrives: those flags
// are checked when the page sends a command and not when the host sends a message.
TEST(TerminalCommandsTest, HostMessagesReachTheSessionsClient) {
  TermCommandsRig rig;
  auto client = rig.add_session(3, false, true);
  const std::uint32_t term = *client->open(80, 24);
  on_message(*rig.state, 3, core::service::wire::TermData{term, 0, Bytes{'h', 'i'}});
  // Session 77 does not exist. Its data carries the same terminal number, so a lookup by terminal
  // alone would show up below as a third event.
  on_message(*rig.state, 77, core::service::wire::TermData{term, 0, Bytes{'x'}});
  auto got = client->collect(rig.millis.now_ms());
  ASSERT_EQ(got.events.size(), 2u);
  // The client reports the terminal as opened ahead of its first bytes, although the test delivers
  // no message other than the data.
  EXPECT_EQ(got.events[0], core::terminal::TerminalEvent(core::terminal::client_event::Opened{term}));
  EXPECT_EQ(got.events[1], core::terminal::TerminalEvent(core::terminal::client_event::Data{term, Bytes{'h', 'i'}}));
}

TEST(TerminalCommandsTest, DestroyedWindowLabelsCloseOnlyWhatTheyName) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> id;
  };
  // The number must fill the rest of the label and fit 64 bits. A leading plus is accepted, while
  // a trailing letter, no digits or 21 digits name nothing. 18446744073709551615 is the largest
  // value that fits, and one more gives no id.
  for (const Case& c : {Case{"terminal-+7", 7}, Case{"terminal-7", 7}, Case{"terminal-7x", {}}, Case{"terminal-", {}},
                        Case{"terminal-123456789012345678901", {}}, Case{"terminal-18446744073709551615", 18446744073709551615ull},
                        Case{"terminal-18446744073709551616", {}}}) {
    // A fresh rig for each label, so a terminal closed in one case cannot affect the next.
    TermCommandsRig rig;
    std::optional<std::uint64_t> seen;
    shell::WindowEventHooks hooks;
    // Notes the id and then passes it on to the real handler, so both the parsing of the label and
    // the closing that follows are checked.
    hooks.terminal_window_closed = [&](const shell::AppHandle& app, std::uint64_t id) {
      seen = id;
      window_closed(app, id);
    };
    auto client = rig.add_session(7, true, false);
    const std::uint32_t term = *client->open(80, 24);
    platform::webview::WindowConfig config;
    config.label = c.label;
    auto w = rig.sim.sim.open_window(config);
    ASSERT_TRUE(w.ok());
    shell::on_window_event(rig.app, hooks, **w, {platform::webview::WindowEventKind::Destroyed});
    // `seen` stays empty when the hook is not called, so a label that names no id passes only if
    // nothing was routed.
    EXPECT_EQ(seen, c.id) << c.label;
    // Session 7's terminals close (typed bytes refused) only for its own window.
    EXPECT_EQ(client->input(term, Bytes(1, 'x')), c.id == 7u ? 0u : 1u) << c.label;
    EXPECT_TRUE(play::has_session(*rig.state, 7)) << "the play session goes on";
  }
}

TEST(TerminalWindowTest, ASecondOpenBringsTheMinimizedWindowForward) {
  TermCommandsRig rig;
  open_window(rig.app, 5, "Desk \"A\"", false);
  // The window is built by work on the sim's main loop; draining runs that work before the list of
  // opened windows is read.
  rig.sim.sim.drain();
  auto opened = rig.sim.sim.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "terminal-5");
  auto w = rig.sim.sim.sim_window("terminal-5");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->state().focused);
  ASSERT_TRUE(w->minimize().ok());
  // The peer name differs from the first open but the id is the same, so the existing window is
  // found by its id.
  EXPECT_EQ(rig.call("open_terminal_window", R"({"id":5,"peer":"Desk"})"), kTermNull);
  rig.sim.sim.drain();
  EXPECT_EQ(rig.sim.sim.opened().size(), 1u) << "no second window";
  EXPECT_FALSE(w->state().minimized);
  EXPECT_TRUE(w->state().visible);
  EXPECT_TRUE(w->state().focused);
}

TEST(TerminalWindowTest, TheWindowsTitleSizeAndEscapedScript) {
  TermCommandsRig rig;
  open_window(rig.app, 5, "Desk \"A\"", true);
  rig.sim.sim.drain();
  auto opened = rig.sim.sim.opened();
  ASSERT_EQ(opened.size(), 1u);
  const auto& c = opened[0];
  EXPECT_EQ(c.title, "Kestrune — Terminal — Desk \"A\"");
  // The title takes the peer name as it is, while the script carries it as a JSON string with the
  // quotes escaped; a bare quote would end the string early and break the script. The `true` given
  // to `open_window` comes out as `standalone`.
  EXPECT_NE(c.init_script.find(R"(window.__TERMINAL__={"id":5,"peer":"Desk \"A\"","standalone":true};)"),
            std::string::npos)
      << c.init_script;
  EXPECT_EQ(c.width, 860);
  EXPECT_EQ(c.height, 540);
  EXPECT_EQ(c.min_width, 480);
  EXPECT_EQ(c.min_height, 300);
}

TEST(TerminalWindowTest, AWindowThatCannotBeBuiltIsOnlyLogged) {
  TermCommandsRig rig;
  // The capture has to exist before the failing open, since the log is the one place where the
  // failure shows.
  core::log::CaptureSink capture;
  rig.sim.sim.set_open_failure("no display");
  // The command answers null all the same, so the page cannot tell from the reply that no window
  // came up.
  EXPECT_EQ(rig.call("open_terminal_window", R"({"id":6,"peer":"Desk"})"), kTermNull);
  rig.sim.sim.drain();
  EXPECT_TRUE(rig.sim.sim.opened().empty());
  EXPECT_TRUE(capture.contains(core::log::Level::Warn, kWindowTarget, kWindowFailed, {{"e", "no display"}}));
}

}  // namespace
}  // namespace kestrune::app::remote_terminal
