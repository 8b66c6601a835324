// The terminal-only session table and its commands through the command
// table, with a scripted task in place of the connection: each launch's task
// waits until the test finishes it or its stop fires, and a stopped task
// still tries to report, so that only the generation check keeps it out.

#include "app/terminal_session/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "app/account/account.hpp"
#include "app/i18n/tr.hpp"
#include "app/remote_terminal/commands.hpp"
#include "app/remote_terminal/window.hpp"
#include "app/shell/window_events.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/terminal_session/commands.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/runtime/race.hpp"

namespace kestrune::app::terminal_session {
namespace {

using namespace std::chrono_literals;
namespace rt = core::runtime;

// What one runner call was given, kept so a test can look at it and end its task. The sender is
// held by shared_ptr because launch_no hands out copies: sending through a copy ends the very task
// the rig recorded.
struct TsFakeLaunch {
  std::uint64_t id = 0;
  std::uint64_t generation = 0;
  std::string target;
  std::optional<std::string> password;
  std::shared_ptr<rt::OneshotSender<TerminalSessionState>> finish;
};

// Any completion of the receive counts as a stop, whatever value it carries. The receiver is
// passed by pointer, so it has to stay in the caller's coroutine frame until the race is over.
rt::Task<> ts_fake_wait_stop(rt::OneshotReceiver<bool>* stop) { (void)co_await stop->receive(); }

struct TsFakeRig {
  // The order matters: the handle gets its state manager before the commands are registered with
  // it, and the dispatcher comes last because it is built from a copy of the registry. A command
  // registered after that would not be known to it.
  TsFakeRig() {
    states.manage(state);
    states.manage(account);
    app = sim.handle();
    app.states = &states;
    // The outer lambda is no coroutine: it records the launch as soon as it is called and then
    // returns the task, so a launch is visible to launch_no even before its task first runs. It
    // captures the rig, which is why the destructor has to take it out again.
    set_runner([this](shell::AppHandle, std::uint64_t id, std::uint64_t generation, std::string target,
                      std::optional<std::string> password,
                      rt::OneshotReceiver<bool> stop) -> rt::Task<std::optional<TerminalSessionState>> {
      auto [tx, rx] = rt::make_oneshot<TerminalSessionState>();
      {
        std::scoped_lock hold(mu);
        launches.push_back({id, generation, target, password,
                            std::make_shared<rt::OneshotSender<TerminalSessionState>>(std::move(tx))});
      }
      // Notified after the lock's scope has ended, so a woken launch_no does not run straight into
      // a held mutex.
      cv.notify_all();
      // The inner coroutine captures nothing and gets both receivers as parameters, which live in
      // its own frame. Captures would belong to the temporary lambda object and dangle once this
      // full expression ends.
      return [](rt::OneshotReceiver<TerminalSessionState> done,
                rt::OneshotReceiver<bool> stop) -> rt::Task<std::optional<TerminalSessionState>> {
        auto r = co_await rt::race(done.receive(), ts_fake_wait_stop(&stop));
        // Index 0 means the test's channel finished first, and the second check asks whether it
        // really brought a state. A stop, or a channel that ended empty, gives nullopt, so the
        // task has no last state of its own to hand over.
        if (r.index() == 0 && std::get<0>(r)) co_return std::get<0>(r);
        co_return std::nullopt;
      }(std::move(rx), std::move(stop));
    });
    register_terminal_session_commands(registry, app);
    remote_terminal::register_terminal_commands(registry, app);
    dispatcher = std::make_unique<commands::Dispatcher>(std::make_shared<const commands::Registry>(registry),
                                                        rt::executor(), &rt::process_runtime());
  }
  // The runner is set through a free function and holds a pointer to this rig, so it is cleared
  // before the members go. A launch after that point must not reach a destroyed mutex or vector.
  ~TsFakeRig() { set_runner({}); }

  // Gives the ok flag and the raw JSON answer, so text answers compare with their quotes, as in
  // "\"The terminal is not connected.\"", and an empty answer is the word null. A missing answer
  // throws after ten seconds instead of hanging the test.
  std::pair<bool, std::string> call(const std::string& command, std::string args) {
    auto reply = app::testing::dispatch_command(*dispatcher, command, std::move(args), state);
    auto r = app::testing::reply_within(reply, 10s);
    if (!r) throw std::runtime_error("no answer to " + command);
    return {r->ok, std::move(r->json)};
  }
  // Counts from zero: launch_no(1) waits until two launches are recorded. The predicate is checked
  // before sleeping, so a launch that came earlier is found at once. The result is a copy because
  // a later push_back may move the vector's elements.
  TsFakeLaunch launch_no(std::size_t n) {
    std::unique_lock hold(mu);
    if (!cv.wait_for(hold, 10s, [&] { return launches.size() > n; })) throw std::runtime_error("no launch");
    return launches[n];
  }
  std::size_t launch_count() {
    std::scoped_lock hold(mu);
    return launches.size();
  }
  // Keeps the payloads of the session's state events, in order, and leaves out others such as
  // "open-screen", so whole lists can be compared.
  std::vector<std::string> session_events() {
    std::vector<std::string> out;
    for (auto& [name, payload] : sim.events())
      if (name == kSessionEvent) out.push_back(payload);
    return out;
  }
  // Waits until the finished launch's end has run (its state reported or dropped).
  void settle() { std::this_thread::sleep_for(100ms); }

  // The members from here on are initialised in this order: root gives env its two folders, and
  // env is what state and account are made from. Moving one of them above what it uses would read
  // an unbuilt member.
  std::filesystem::path root = testing::test_dir();
  core::fs::EnvLookup env = testing::env_of({{"KESTRUNE_HOME", (root / "home").string()},
                                             {"XDG_CONFIG_HOME", (root / "config").string()}});
  testing::SimApp sim{{"terminal-session", "open-screen"}};
  state::StateManager states;
  std::shared_ptr<state::AppState> state = state::AppState::create(env);
  std::shared_ptr<account::Account> account = std::make_shared<account::Account>(env);
  shell::AppHandle app;
  commands::Registry registry;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TsFakeLaunch> launches;  // guarded by mu
};

// conn is pasted in as JSON, not as a quoted string, so it must already be a whole object: id 40
// with kTsConnecting gives {"id":40,"conn":{"state":"connecting",...}}.
std::string ts_event(std::uint64_t id, std::string_view conn) {
  return R"({"id":)" + std::to_string(id) + R"(,"conn":)" + std::string(conn) + "}";
}
// Compared as text, so the order of the keys and the absence of spaces are part of what the tests
// demand.
constexpr std::string_view kTsConnecting =
    R"({"state":"connecting","error":"","transport":"","viewOnly":false,"noScreen":false})";
constexpr std::string_view kTsClosed =
    R"({"state":"closed","error":"","transport":"","viewOnly":false,"noScreen":false})";

// A successful start answers with a bare number, which is the new session's id, so the JSON text
// can go straight to stoull. A refusal throws, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::uint64_t ts_start(TsFakeRig& rig, const std::string& args) {
  auto [ok, json] = rig.call("terminal_session_start", args);
  if (!ok) throw std::runtime_error("start refused: " + json);
  return std::stoull(json);
}

TEST(TerminalOnlyTableTest, StartTrimsTheTargetNamesTheWindowAndAnswersConnecting) {
  TsFakeRig rig;
  // A known start value shows that the id is the counter's old value: the session gets 40 and the
  // counter is left at 41.
  rig.state->play_counter->store(40);
  const std::uint64_t id = ts_start(rig, R"({"target":" host 1 ","name":"  ","password":"pw"})");
  EXPECT_EQ(id, 40u) << "the play sessions' counter";
  EXPECT_EQ(rig.state->play_counter->load(), 41u);
  EXPECT_EQ(rig.call("terminal_session_state", R"({"id":40})"), (std::pair<bool, std::string>{true, std::string(kTsConnecting)}));
  const TsFakeLaunch first = rig.launch_no(0);
  EXPECT_EQ(first.target, "host 1");
  EXPECT_EQ(first.password, std::optional<std::string>("pw"));
  EXPECT_EQ(first.generation, 1u);
  // The pair holds "host 1" twice: the target lost its outer spaces but kept the inner one, and
  // the name, blank after trimming, was replaced by the trimmed target.
  EXPECT_EQ(target_of(id), std::make_optional(std::make_pair(std::string("host 1"), std::string("host 1"))));
  // Work queued for the simulated shell is run first, so that opened() shows the window the start
  // asked for.
  rig.sim.sim.drain();
  auto opened = rig.sim.sim.opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].label, "terminal-40");
  EXPECT_NE(opened[0].init_script.find(R"({"id":40,"peer":"host 1","standalone":true})"), std::string::npos)
      << opened[0].init_script;
  EXPECT_EQ(rig.session_events(), std::vector<std::string>{ts_event(40, kTsConnecting)});
  // The table is reached by id through free functions and not through the rig, so the entry is
  // dropped here and not left to the rig's end, where it would stay behind for later tests.
  forget(rig.app, id);
}

TEST(TerminalOnlyTableTest, AGuestOrABlankTargetMakesNoEntryAndNoWindow) {
  struct Case {
    bool guest;
    const char* target;
    std::string want;
  };
  // The C++ text \\t reaches the parser as the JSON escape \t, so the second target is a space, a
  // tab and a space. The guest case has a usable target, so its refusal can come from the guest
  // flag alone.
  for (const Case& c : {Case{true, "host", "err.guestConnect"}, Case{false, " \\t ", "err.noTarget"},
                        Case{false, "", "err.noTarget"}}) {
    TsFakeRig rig;
    rig.account->with([&](account::Account::Fields& f) { f.file.guest = c.guest; });
    // This is the id a successful start would have taken, so it serves twice: the counter must
    // still hold it, and the table must have no entry under it.
    const std::uint64_t before = rig.state->play_counter->load();
    auto got = rig.call("terminal_session_start", R"({"target":")" + std::string(c.target) + R"(","name":"n"})");
    EXPECT_EQ(got, (std::pair<bool, std::string>{false, "\"" + i18n::tr_owned(c.want) + "\""})) << c.target;
    EXPECT_EQ(rig.state->play_counter->load(), before) << "no id taken";
    EXPECT_FALSE(contains(before)) << c.target;
    // Drained before the check, so that a window wrongly queued would show up in opened().
    rig.sim.sim.drain();
    EXPECT_TRUE(rig.sim.sim.opened().empty()) << c.target;
    EXPECT_EQ(rig.launch_count(), 0u);
  }
}

TEST(TerminalOnlyTableTest, ARetryWhileConnectingSilencesTheFirstTask) {
  TsFakeRig rig;
  const std::uint64_t id = ts_start(rig, R"({"target":"h","name":"H"})");
  const TsFakeLaunch first = rig.launch_no(0);
  EXPECT_EQ(rig.call("terminal_session_retry", R"({"id":)" + std::to_string(id) + R"(,"password":"x"})"),
            (std::pair<bool, std::string>{true, "null"}));
  const TsFakeLaunch second = rig.launch_no(1);
  // A retry keeps the id and raises the generation by one. That number is what tells a late call
  // of the first task from one of the second.
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_EQ(second.password, std::optional<std::string>("x"));
  rig.settle();
  // What the first task would still report, store or clear is dropped.
  core::runtime::ManualClock clock;
  core::runtime::MillisClock millis{clock};
  auto client = std::make_shared<core::terminal::TerminalClient>(millis, 9);
  // From here the test plays the outdated task by hand, using the first generation with the
  // current id. The error text "late" must not turn up in the event list below.
  emit_state(rig.app, id, first.generation, plain_state(kStateClosed, "late"));
  EXPECT_FALSE(attach_client(id, first.generation, client));
  // The same client is accepted with the current generation, so the refusal just before came from
  // the old generation and not from the client.
  ASSERT_TRUE(attach_client(id, second.generation, client));
  finish(id, first.generation);
  EXPECT_TRUE(remote_terminal::client_for(*rig.state, id).ok()) << "the old task's end leaves the new client";
  (void)second.finish->send(plain_state(kStatePassword));
  rig.settle();
  EXPECT_FALSE(remote_terminal::client_for(*rig.state, id).ok()) << "the task's end drops its client";
  const std::string password = R"({"state":"password","error":"","transport":"","viewOnly":false,"noScreen":false})";
  // Two connecting events, one from the start and one from the retry, then the second task's own
  // last state. Neither the stopped first task nor the hand-made "late" report adds a fourth.
  EXPECT_EQ(rig.session_events(),
            (std::vector<std::string>{ts_event(id, kTsConnecting), ts_event(id, kTsConnecting), ts_event(id, password)}));
  // A finished task loses its client, but the entry and its last state stay, so the window can
  // still ask for them.
  EXPECT_EQ(state_of(id)->state, "password");
  forget(rig.app, id);
}

TEST(TerminalOnlyTableTest, StopWhileConnectedReportsClosedOnceAndEachStopAgain) {
  TsFakeRig rig;
  const std::uint64_t id = ts_start(rig, R"({"target":"h","name":"H"})");
  const TsFakeLaunch first = rig.launch_no(0);
  TerminalSessionState connected = plain_state(kStateConnected);
  connected.transport = "direct";
  emit_state(rig.app, id, first.generation, connected);
  // Forgets the connecting and connected events, so the counts below are those of the stops alone.
  rig.sim.clear();
  const std::string args = R"({"id":)" + std::to_string(id) + "}";
  EXPECT_EQ(rig.call("terminal_session_stop", args), (std::pair<bool, std::string>{true, "null"}));
  rig.settle();
  // kTsClosed has an empty transport, so the stop also replaces the "direct" set above and does
  // not merely change the state's name.
  EXPECT_EQ(rig.session_events(), std::vector<std::string>{ts_event(id, kTsClosed)}) << "the stopped task adds nothing";
  EXPECT_EQ(rig.call("terminal_session_state", args), (std::pair<bool, std::string>{true, std::string(kTsClosed)}));
  EXPECT_EQ(rig.call("terminal_session_stop", args), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(rig.session_events().size(), 2u) << "a second stop reports closed again";
  // An unknown id is no error for stop or state: both succeed with null. Retry and opening the
  // screen, by contrast, refuse an id the table no longer has.
  EXPECT_EQ(rig.call("terminal_session_stop", R"({"id":999999})"), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(rig.call("terminal_session_state", R"({"id":999999})"), (std::pair<bool, std::string>{true, "null"}));
  forget(rig.app, id);
}

TEST(TerminalOnlyTableTest, TheClientLookupFollowsTheLastState) {
  TsFakeRig rig;
  core::runtime::ManualClock clock;
  core::runtime::MillisClock millis{clock};
  const std::uint64_t id = ts_start(rig, R"({"target":"h","name":"H"})");
  const TsFakeLaunch first = rig.launch_no(0);
  const std::string open = R"({"id":)" + std::to_string(id) + R"(,"cols":80,"rows":24})";
  // The answer for a session that is in the table but has no usable client. An id unknown to the
  // table gets a different text, checked further down.
  const std::pair<bool, std::string> not_connected{false, "\"The terminal is not connected.\""};
  EXPECT_EQ(rig.call("terminal_open", open), not_connected) << "while connecting";
  // The test keeps its own reference, so it can still question the client after the table has let
  // go of it. The 31 given here comes back below as the id of the first terminal opened.
  auto client = std::make_shared<core::terminal::TerminalClient>(millis, 31);
  ASSERT_TRUE(attach_client(id, first.generation, client));
  TerminalSessionState s = plain_state(kStateConnected);
  s.transport = "relay";
  s.view_only = true;
  emit_state(rig.app, id, first.generation, s);
  // A client is attached by now, so this refusal comes from the view_only flag in the last state.
  // Clearing the flag and reporting the state again is enough to let the same request through.
  EXPECT_EQ(rig.call("terminal_open", open), (std::pair<bool, std::string>{false, "\"The host allows viewing only.\""}));
  s.view_only = false;
  emit_state(rig.app, id, first.generation, s);
  EXPECT_EQ(rig.call("terminal_open", open), (std::pair<bool, std::string>{true, "31"}));
  EXPECT_EQ(rig.call("terminal_open", R"({"id":987654,"cols":80,"rows":24})"),
            (std::pair<bool, std::string>{false, "\"the session is not connected\""}));
  // A relaunch closes the client's terminals and drops it.
  EXPECT_EQ(rig.call("terminal_session_retry", R"({"id":)" + std::to_string(id) + "}"), (std::pair<bool, std::string>{true, "null"}));
  // Input that takes 0 bytes is how the test sees that the terminal is closing, though the client
  // object itself is still alive through the local reference.
  EXPECT_EQ(client->input(31, Bytes(1, 'x')), 0u) << "closing";
  EXPECT_EQ(rig.call("terminal_open", open), not_connected);
  forget(rig.app, id);
}

TEST(TerminalOnlyTableTest, DestroyingTheWindowRemovesTheEntryAndClosesItsTerminals) {
  TsFakeRig rig;
  core::runtime::ManualClock clock;
  core::runtime::MillisClock millis{clock};
  const std::uint64_t id = ts_start(rig, R"({"target":"h","name":"H"})");
  const TsFakeLaunch first = rig.launch_no(0);
  auto client = std::make_shared<core::terminal::TerminalClient>(millis, 5);
  ASSERT_TRUE(attach_client(id, first.generation, client));
  // Opened on the client directly, as the session was never reported as connected here and the
  // command would need that.
  const std::uint32_t term = *client->open(80, 24);
  rig.sim.sim.drain();
  auto w = rig.sim.sim.sim_window(remote_terminal::terminal_window_label(id));
  ASSERT_TRUE(w);
  shell::WindowEventHooks hooks;
  // The hook is wired by hand to the terminal window's close function, so the test covers the path
  // from the window event through the label's id to the table.
  hooks.terminal_window_closed = [](const shell::AppHandle& app, std::uint64_t t) { remote_terminal::window_closed(app, t); };
  rig.sim.clear();
  shell::on_window_event(rig.app, hooks, *w, {platform::webview::WindowEventKind::Destroyed});
  EXPECT_FALSE(contains(id));
  EXPECT_EQ(client->input(term, Bytes(1, 'x')), 0u) << "its terminals are closing";
  const std::string args = R"({"id":)" + std::to_string(id) + "}";
  // With the entry gone, asking for the state gives null, while the commands that need a session
  // refuse.
  EXPECT_EQ(rig.call("terminal_session_state", args), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_EQ(rig.call("terminal_session_retry", args),
            (std::pair<bool, std::string>{false, "\"The terminal is not connected.\""}));
  EXPECT_EQ(rig.call("terminal_session_open_screen", args),
            (std::pair<bool, std::string>{false, "\"The terminal is not connected.\""}));
  rig.settle();
  EXPECT_TRUE(rig.session_events().empty()) << "the stopped task reports nothing";
  // Still the one launch from the start, so the refused retry did not run the runner. No forget is
  // needed at the end, as the window's end has removed the entry.
  EXPECT_EQ(rig.launch_count(), 1u);
}

TEST(TerminalOnlyTableTest, OpenScreenHandsTheTargetToTheMainWindow) {
  TsFakeRig rig;
  // The name carries escaped quotes, so it is unescaped on the way in and must be escaped again in
  // the event. The target's outer spaces are trimmed, as in the start test.
  const std::uint64_t id = ts_start(rig, R"({"target":"  123456789 ","name":"Desk \"A\""})");
  rig.sim.clear();
  EXPECT_EQ(rig.call("terminal_session_open_screen", R"({"id":)" + std::to_string(id) + "}"),
            (std::pair<bool, std::string>{true, "null"}));
  auto events = rig.sim.events();
  // Exactly one event: handing over the target reports no new session state.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"open-screen", R"({"id":"123456789","name":"Desk \"A\""})"}));
  EXPECT_TRUE(contains(id)) << "the session goes on";
  forget(rig.app, id);
}

TEST(TerminalOnlyTableTest, TheStateRecordIsOneCompactObjectWithFiveKeys) {
  struct Case {
    TerminalSessionState s;
    std::string want;
  };
  // Quotes and a backslash need escaping, and the byte 0xFF cannot occur in valid UTF-8.
  TerminalSessionState odd = plain_state(kStateClosed, std::string("say \"no\" \\ ça\xff!"));
  TerminalSessionState viewing = plain_state(kStateConnected);
  viewing.transport = "relay";
  viewing.view_only = true;
  viewing.no_screen = true;
  // The bad byte is expected as EF BF BD, the UTF-8 form of U+FFFD, while the valid ç stays as it
  // is. The expected text is put together from pieces because a raw string does not read \x
  // escapes.
  for (const Case& c :
       {Case{odd, R"({"state":"closed","error":"say \"no\" \\ ça)" "\xEF\xBF\xBD" R"(!","transport":"","viewOnly":false,"noScreen":false})"},
        Case{viewing, R"({"state":"connected","error":"","transport":"relay","viewOnly":true,"noScreen":true})"}}) {
    const std::string text = state_text(c.s);
    EXPECT_EQ(text, c.want);
    // Parsing the text again shows that the replaced byte leaves valid JSON, which the comparison
    // alone does not prove.
    auto back = core::json::Value::parse(text);
    ASSERT_TRUE(back.ok()) << text;
  }
  // Through the command, with the view-only flag turned on while connected.
  TsFakeRig rig;
  const std::uint64_t id = ts_start(rig, R"({"target":"h","name":"H"})");
  const TsFakeLaunch first = rig.launch_no(0);
  emit_state(rig.app, id, first.generation, viewing);
  EXPECT_EQ(rig.call("terminal_session_state", R"({"id":)" + std::to_string(id) + "}").second,
            R"({"state":"connected","error":"","transport":"relay","viewOnly":true,"noScreen":true})");
  // Sends the awkward error text through the table and the command as well, where the answer must
  // still parse.
  emit_state(rig.app, id, first.generation, odd);
  auto got = rig.call("terminal_session_state", R"({"id":)" + std::to_string(id) + "}");
  EXPECT_TRUE(core::json::Value::parse(got.second).ok()) << got.second;
  forget(rig.app, id);
}

}  // namespace
}  // namespace kestrune::app::terminal_session
