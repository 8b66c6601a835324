// The display and window choice of a play session against the real hold task
// and the stand-in host on a manual clock, with a fake kestrune-render whose
// runs are counted: the 400 ms switch gate (a burst, a late call that
// overtakes a held one, a stop during the wait, an unknown session, a
// session without a codec), the window choice, and the host's window list.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/play/play_session.hpp"
#include "app/play/stop.hpp"
#include "app/process/media_job.hpp"
#include "app/session_cmds/display_choice.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "support/env.hpp"
#include "support/hold_loop.hpp"
#include "viewer/sim_app.hpp"

namespace kestrune::app::session_cmds {
namespace {

namespace stdfs = std::filesystem;
namespace log = core::log;
namespace wire = core::service::wire;
using namespace std::chrono_literals;

// Drives display and window choices as coroutines on a loop whose time moves only when a test
// moves it. start_session publishes a session whose queues lead to the hold task; a choice looks
// it up by id, sends its request to the host and may restart the viewer program. The effects are
// read from two places: the host's list of restream requests, and one folder for each program
// start. The gate keeps its entries and clock outside the fixture, so TearDown has to clear both.
// The last test uses a real runtime and real time instead.
constexpr std::uint64_t kChoiceId = 12;

class DisplayChoice : public play::hold::testing::HoldLoop {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which would end the whole test
    // process by default.
    core::runtime::ignore_sigpipe();
    set_monitor_switch_clock(&clock);
    stdfs::create_directories(tools);
    // Each start leaves a folder named after the shell's process id, so two starts never share a
    // name while both run. The script reads its input to the end and then becomes a long sleep
    // under the same process id, so it stays until it is killed.
    testing::put(tools / "kestrune-render",
                 "#!/bin/sh\nmkdir -p '" + root.string() + "/run.'$$\nwhile read line; do :; done\nexec sleep 1000\n");
    stdfs::permissions(tools / "kestrune-render", stdfs::perms::owner_all);
    env.launch.tool_path = [t = tools](std::string_view name) { return (t / std::string(name)).string(); };
    env.launch.main_window = [](const shell::AppHandle&) { return std::optional<std::uint64_t>(); };
    env.launch.folder = &folder;
    env.launch.env = testing::env_of({{std::string(play::kPaceEnv), "off"}});
  }
  void TearDown() override {
    // The fake program sleeps for 1000 s, so it would outlive the test if it were not killed and
    // reaped here. The session is null when a test failed before start_session.
    if (session && session->viewer_program) process::kill_and_reap(*session->viewer_program);
    forget_monitor_switch(kChoiceId);
    // The clock belongs to this fixture, so the gate must let go of the pointer before the fixture
    // is destroyed.
    set_monitor_switch_clock(nullptr);
  }

  // An empty codec stands for a session whose codec is not known, in which case no viewer program
  // is started.
  void start_session(std::string codec = "h264") {
    start(wire::StreamReq{});
    session = std::make_shared<play::PlaySession>();
    session->settings_queue = settings_tx;
    session->windows_query_queue = query_tx;
    session->video_parent = 6699;
    session->video_port = 41236;
    {
      // The codec sits in a shared object with its own mutex; the lock ends with the block, before
      // the session is published.
      std::scoped_lock hold(session->renderer_codec->mu);
      session->renderer_codec->codec = std::move(codec);
    }
    // Published last, so that no lookup can find a session with only some of its fields set.
    state->sessions->with([&](state::ViewerSessions& t) { t[kChoiceId] = session; });
  }

  // Runs the loop (and the blocking pool's hand-backs) until `done`, at most 20 s.
  template <class F>
  bool pump_until(F done) {
    // Real time, unlike the gate's clock: child processes and the blocking pool do not follow the
    // manual clock. Waiting here does not move the manual clock, so a held call stays held.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      settle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  // One set_play_monitor call on the loop; the flag turns true when it has answered.
  std::shared_ptr<bool> monitor(std::uint64_t id, std::uint32_t idx) {
    // Shared with the coroutine, which may still be waiting in the gate when this function has
    // returned.
    auto done = std::make_shared<bool>(false);
    // The lambda captures nothing and takes all it needs as parameters. A coroutine copies its
    // by-value parameters into its frame, while captures would stay in the lambda object, which is
    // gone once this function returns.
    auto body = [](shell::AppHandle a, std::shared_ptr<state::AppState> st, std::uint64_t id, std::uint32_t idx,
                   RestartEnvironment e, std::shared_ptr<bool> flag) -> core::runtime::Task<void> {
      co_await set_play_monitor(std::move(a), std::move(st), id, idx, std::move(e));
      *flag = true;
    };
    boost::asio::co_spawn(ctx, body(app.handle(), state, id, idx, env, done), boost::asio::detached);
    // Lets the call run up to its first wait, so that it has reached the gate before the test
    // moves the clock.
    settle();
    return done;
  }

  std::size_t runs() const {
    std::size_t n = 0;
    // Adds 1 for each "run." entry; the "tools" and "home" folders under the same root do not
    // count.
    for (const auto& e : stdfs::directory_iterator(root)) n += e.path().filename().string().starts_with("run.");
    return n;
  }
  // The display numbers in the order in which the host received the requests.
  std::vector<std::uint32_t> displays() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : host->restreams) out.push_back(r.display_idx);
    return out;
  }

  // The members below are built in declaration order, and `tools` and `folder` derive from this
  // path, so it has to stay first.
  stdfs::path root = testing::test_dir();
  stdfs::path tools = root / "tools";
  private_tmp::Folder folder{testing::env_of({{"KESTRUNE_HOME", (root / "home").string()}})};
  testing::SimApp app{{"play-dims"}};
  std::shared_ptr<state::AppState> state = state::AppState::create(testing::env_of({}));
  std::shared_ptr<play::PlaySession> session;
  RestartEnvironment env;
};

// On the manual clock the first call goes at 0 ms, the second is held at 100 ms, and the third
// replaces it at 200 ms. At 399 ms nothing has been sent; at 400 ms only display 3 goes out.
TEST_F(DisplayChoice, ABurstGivesTheFirstAtOnceAndTheLastAfterTheGap) {
  start_session();
  auto first = monitor(kChoiceId, 1);
  ASSERT_TRUE(pump_until([&] { return *first && runs() == 1; }));
  EXPECT_EQ(displays(), std::vector<std::uint32_t>{1});
  run_for(100ms);
  auto second = monitor(kChoiceId, 2);
  run_for(100ms);
  auto third = monitor(kChoiceId, 3);
  clock.advance(199ms);
  settle();
  // Held back: nothing new yet, and neither held call has answered.
  EXPECT_EQ(displays(), std::vector<std::uint32_t>{1});
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*third);
  clock.advance(1ms);
  // The overtaken second call answers as well, although its display is never sent.
  ASSERT_TRUE(pump_until([&] { return *second && *third && runs() == 2; }));
  EXPECT_EQ(displays(), (std::vector<std::uint32_t>{1, 3}));
  // The restart happens with the request: no third program.
  run_for(500ms);
  EXPECT_EQ(runs(), 2u);
}

// The extra 0.9 ms opens a short stretch, from 400 to 400.9 ms, in which the gap is over but the
// held call still sleeps. The late call lands at 100.9 + 299.1 = 400 ms, inside that stretch.
TEST_F(DisplayChoice, ACallAfterTheGapGoesAtOnceAndCancelsAHeldOne) {
  start_session();
  auto first = monitor(kChoiceId, 1);
  ASSERT_TRUE(pump_until([&] { return *first && runs() == 1; }));
  // 100.9 ms in: held until 400.9 ms.
  clock.advance(100ms + 900us);
  auto held = monitor(kChoiceId, 2);
  clock.advance(299ms + 100us);  // 400 ms: the gap has passed
  auto late = monitor(kChoiceId, 5);
  ASSERT_TRUE(pump_until([&] { return *late && runs() == 2; }));
  // Goes past 400.9 ms, so the held call wakes, finds that it was overtaken and answers without a
  // request.
  run_for(50ms);
  ASSERT_TRUE(pump_until([&] { return *held; }));
  EXPECT_EQ(displays(), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(runs(), 2u);
}

// A stop during the wait is an ordinary end, unlike a call for an id that was never there, so the
// held call must finish without the unknown-session warning.
TEST_F(DisplayChoice, ASessionThatStopsDuringTheWaitGetsNoSwitchAndNoWarning) {
  start_session();
  auto first = monitor(kChoiceId, 1);
  ASSERT_TRUE(pump_until([&] { return *first && runs() == 1; }));
  run_for(100ms);
  log::CaptureSink cap;
  auto held = monitor(kChoiceId, 2);
  // Shows that the call really is in the gate before the stop; otherwise the check after the stop
  // would prove nothing.
  ASSERT_TRUE(monitor_switch_entry(kChoiceId).has_value());
  bool stopped = false;
  auto stop = [](shell::AppHandle a, std::shared_ptr<state::AppState> st, bool* flag) -> core::runtime::Task<void> {
    co_await play::stop_play(std::move(a), std::move(st), kChoiceId);
    *flag = true;
  };
  boost::asio::co_spawn(ctx, stop(app.handle(), state, &stopped), boost::asio::detached);
  ASSERT_TRUE(pump_until([&] { return stopped; }));
  // The stop removed the gate's entry.
  EXPECT_FALSE(monitor_switch_entry(kChoiceId).has_value());
  // Takes the clock to 500 ms, past the point at which the held call wakes.
  run_for(400ms);
  ASSERT_TRUE(pump_until([&] { return *held; }));
  EXPECT_EQ(displays(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(cap.count(log::Level::Warn, kSessionCmdsTarget, kNoPlaySessionForId), 0u) << cap.dump();
}

// A real session runs next to the unknown id 13, so a request sent to the wrong session would show
// up in the host's list.
TEST_F(DisplayChoice, AnUnknownSessionIsWarnedOnceAndLeavesNoEntry) {
  start_session();
  log::CaptureSink cap;
  auto done = monitor(kChoiceId + 1, 4);
  ASSERT_TRUE(pump_until([&] { return *done; }));
  EXPECT_EQ(cap.count(log::Level::Warn, kSessionCmdsTarget, kNoPlaySessionForId), 1u) << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Warn, kSessionCmdsTarget, kNoPlaySessionForId, {{"id", "13"}}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kSessionCmdsTarget, kSetPlayMonitorCommand,
                           {{"id", "13"}, {"display_idx", "4"}}));
  EXPECT_TRUE(host->restreams.empty());
  // A page cannot grow the table with ids that name no session.
  EXPECT_FALSE(monitor_switch_entry(kChoiceId + 1).has_value());
}

TEST_F(DisplayChoice, WithoutACodecTheHostIsAskedButNoProgramStarts) {
  start_session("");
  auto done = monitor(kChoiceId, 2);
  ASSERT_TRUE(pump_until([&] { return *done && host->restreams.size() == 1; }));
  // Gives a wrongly started program a chance to appear before the count of zero is trusted.
  run_for(50ms);
  EXPECT_EQ(displays(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(runs(), 0u);
}

// Zero and no value both reach the host as no handle, while a negative number is a valid handle
// and passes unchanged. Every row still produces a request.
TEST_F(DisplayChoice, TheWindowChoiceSendsAHandleOnlyWhenOneIsGiven) {
  start_session("");
  struct Row {
    std::optional<std::int64_t> hwnd;
    std::optional<std::int64_t> sent;
  };
  const std::vector<Row> rows = {{0, std::nullopt}, {std::nullopt, std::nullopt}, {-5, -5}, {0x10203, 0x10203}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<Result<void, std::string>> answer;
    auto body = [](shell::AppHandle a, std::shared_ptr<state::AppState> st, std::optional<std::int64_t> h,
                   std::optional<Result<void, std::string>>* out) -> core::runtime::Task<void> {
      *out = co_await set_play_window(std::move(a), std::move(st), kChoiceId, h);
    };
    boost::asio::co_spawn(ctx, body(app.handle(), state, rows[i].hwnd, &answer), boost::asio::detached);
    // The rows follow each other without moving the clock, so this wait also shows that window
    // choices are not held back by the 400 ms gate.
    ASSERT_TRUE(pump_until([&] { return answer.has_value() && host->restreams.size() == i + 1; }));
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(host->restreams.back().window_hwnd, rows[i].sent);
  }
  // For an id without a session the window choice returns an error to its caller, whereas the
  // display choice only logs a warning.
  std::optional<Result<void, std::string>> unknown;
  auto body = [](shell::AppHandle a, std::shared_ptr<state::AppState> st,
                 std::optional<Result<void, std::string>>* out) -> core::runtime::Task<void> {
    *out = co_await set_play_window(std::move(a), std::move(st), kChoiceId + 1, std::nullopt);
  };
  boost::asio::co_spawn(ctx, body(app.handle(), state, &unknown), boost::asio::detached);
  ASSERT_TRUE(pump_until([&] { return unknown.has_value(); }));
  ASSERT_FALSE(unknown->ok());
  EXPECT_EQ(unknown->error(), "session not found");
}

using WindowList = Result<std::vector<wire::WindowInfo>, std::string>;

TEST_F(DisplayChoice, TheWindowListComesInTheHostsOrderOrEmptyAfterTheHoldTasksDeadline) {
  start_session("");
  // The result goes to a slot owned by the test, which stays empty until the coroutine finishes;
  // that lets the test tell "no answer yet" from "an empty list".
  auto ask = [this](std::uint64_t id, std::optional<WindowList>* out) {
    auto body = [](std::shared_ptr<state::AppState> st, std::uint64_t id,
                   std::optional<WindowList>* o) -> core::runtime::Task<void> {
      *o = co_await host_window_list(std::move(st), id);
    };
    boost::asio::co_spawn(ctx, body(state, id, out), boost::asio::detached);
    settle();
  };
  std::optional<WindowList> listed;
  ask(kChoiceId, &listed);
  auto queried = [&] {
    return std::count_if(host->messages.begin(), host->messages.end(),
                         [](const wire::Message& m) { return m.is<wire::Message::QueryWindows>(); });
  };
  // The reply is sent only once the query has reached the host, so it has a waiting question to
  // answer.
  ASSERT_TRUE(pump_until([&] { return queried() == 1; }));
  // The titles are not in alphabetical order, so a list sorted by title would fail the comparison.
  const std::vector<wire::WindowInfo> windows = {{-5, "Notepad"}, {77, "Game"}};
  host->send(wire::Message{wire::Message::Windows{windows}});
  ASSERT_TRUE(pump_until([&] { return listed.has_value(); }));
  ASSERT_TRUE(listed->ok());
  EXPECT_EQ(**listed, windows);
  EXPECT_EQ(commands::Reply::of(**listed).json, R"([{"hwnd":-5,"title":"Notepad"},{"hwnd":77,"title":"Game"}])");

  // A host that never answers: the hold task gives up after 3 s.
  std::optional<WindowList> silent;
  ask(kChoiceId, &silent);
  // The manual clock stands at 2.9 s after the question here and at 3.1 s after the next step, one
  // on each side of the 3 s deadline. Giving up counts as success with an empty list, not as an
  // error.
  run_for(2900ms);
  EXPECT_FALSE(silent.has_value());
  run_for(200ms);
  ASSERT_TRUE(pump_until([&] { return silent.has_value(); }));
  ASSERT_TRUE(silent->ok());
  EXPECT_TRUE((*silent)->empty());

  std::optional<WindowList> unknown;
  ask(kChoiceId + 1, &unknown);
  ASSERT_TRUE(pump_until([&] { return unknown.has_value(); }));
  EXPECT_EQ(unknown->error(), "session not found");
}

// Covers the caller's own limit, which applies when the hold task itself is stuck and its deadline
// never fires. The session has nothing but a query queue, and no hold task reads it.
TEST(DisplayChoiceLimits, AHoldTaskThatNeverAnswersGivesAnEmptyListAfterFiveSeconds) {
  core::runtime::Runtime rt{1, 1};
  auto state = state::AppState::create(testing::env_of({}));
  auto session = std::make_shared<play::PlaySession>();
  auto [tx, rx] = core::runtime::make_channel<play::hold::WindowReply>(play::kWindowsQueryQueueCapacity);
  session->windows_query_queue = std::move(tx);
  state->sessions->with([&](state::ViewerSessions& t) { t[kChoiceId] = session; });
  // Optional: the future's value must have an empty state.
  auto list = [](std::shared_ptr<state::AppState> st) -> core::runtime::Task<std::optional<WindowList>> {
    co_return co_await host_window_list(std::move(st), kChoiceId);
  };
  const auto started = std::chrono::steady_clock::now();
  auto answer = boost::asio::co_spawn(core::runtime::executor(rt), list(state), boost::asio::use_future);
  // The request stays queued and unanswered (its receiver is kept but never read).
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  auto got = answer.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kWindowListLimit - 100ms);
  ASSERT_TRUE(got && got->ok());
  EXPECT_TRUE((*got)->empty());

  // A hold task that has ended: its queue is closed.
  rx = {};
  auto ended = boost::asio::co_spawn(core::runtime::executor(rt), list(state), boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ended.get()->error(), "session not found");
  rt.shutdown();
}

}  // namespace
}  // namespace kestrune::app::session_cmds
