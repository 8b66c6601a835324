// Privacy mode's policy over a counting backend and a hand-moved clock: who
// wants it, the keys and the refusals after them, failed starts, the request
// entry and its audit record, the reports
// each session's viewer gets; and the backend's run over a scripted screen.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/audit_watch/port.hpp"
#include "app/host/privacy/backend.hpp"
#include "app/host/privacy/privacy.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/privacy.hpp"

namespace kestrune::app::host::privacy {
namespace {

using namespace std::chrono_literals;
namespace wire = core::service::wire;
namespace log = core::log;

// Holds the policy with its three dependencies replaced by plain members that a test can set.
// state comes last because its callbacks use the members above it, so they are built before it and
// destroyed after it.
struct PrivPolicyRig {
  platform::sim::ManualClock clock;
  std::optional<std::string> start_error;
  std::vector<StopFlag> runs;
  std::vector<bool> in_force_at_start;
  bool can = true;
  PrivacyState state{PrivacyDeps{
      .start =
          [this](const StopFlag& f) {
            // The stop flag is kept for failed starts as well, so runs counts attempts. in_force()
            // is called from inside the start, which means the policy has to answer it while a
            // start is under way.
            runs.push_back(f);
            in_force_at_start.push_back(state.in_force());
            return start_error;
          },
      .available = [this] { return can; },
      .clock = &clock}};

  // A run counts as going until its stop flag is set, so the policy is seen to end a backend by
  // that flag alone.
  int running_backends() const {
    int n = 0;
    for (const auto& r : runs) n += r->load() ? 0 : 1;
    return n;
  }
};

// One step of a policy script and what must hold after it.
struct PrivPolicyStep {
  // On and Off are requests, Keys is the local combination, Ended and Released are a session going
  // away or losing control, and Wait moves the clock. Keys and Wait do not use sid.
  enum Op { On, Off, Keys, Ended, Released, Wait } op;
  std::uint64_t sid = 0;
  std::chrono::seconds wait{0};
  std::vector<std::uint64_t> on;   // sessions whose is_on is true (of 1, 2, 3, 4)
  // -1 leaves the count unchecked. A value of 1 after several steps shows that sessions share one
  // backend and did not start their own.
  int starts = -1;                 // backend starts so far, when checked
};

// Applies each step and then compares four views of the same state: the sessions that are on, the
// backends whose flag is not set, backend_running() and in_force(). They have to agree after each
// step, not just at the end.
void privpol_run(PrivPolicyRig& rig, const std::vector<PrivPolicyStep>& steps) {
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.op) {
      case PrivPolicyStep::On: rig.state.set_privacy_mode(s.sid, true); break;
      case PrivPolicyStep::Off: rig.state.set_privacy_mode(s.sid, false); break;
      case PrivPolicyStep::Keys: rig.state.turned_off_by_keys(); break;
      case PrivPolicyStep::Ended: rig.state.session_ended(s.sid); break;
      case PrivPolicyStep::Released: rig.state.release_session(s.sid); break;
      case PrivPolicyStep::Wait: rig.clock.advance(s.wait); break;
    }
    std::vector<std::uint64_t> on;
    // Sessions are asked in rising order, so the lists in the steps must be sorted too: session 1
    // joining session 4 is written {1, 4}.
    for (std::uint64_t sid : {1, 2, 3, 4}) {
      if (rig.state.is_on(sid)) on.push_back(sid);
    }
    EXPECT_EQ(on, s.on);
    // A backend exactly while some session wants it.
    EXPECT_EQ(rig.running_backends(), on.empty() ? 0 : 1);
    EXPECT_EQ(rig.state.backend_running(), !on.empty());
    EXPECT_EQ(rig.state.in_force(), !on.empty());
    if (s.starts >= 0) {
      EXPECT_EQ(static_cast<int>(rig.runs.size()), s.starts);
    }
  }
}

using S = PrivPolicyStep;

// The keys leave two kinds of refusal. For 60 s nobody is granted: session 3 is refused at 0 s and
// 59 s and granted at 60 s, and having been refused does not count against it. Session 1, which
// was on when the keys were pressed, is still refused at 60 s, until session_ended forgets it and
// its id can be granted again.
TEST(PrivacyPolicy, RequestsKeysAndRefusals) {
  struct Case {
    std::string name;
    std::vector<PrivPolicyStep> steps;
  };
  const std::vector<Case> cases = {
      {"two on, one off",
       {{S::On, 1, {}, {1}, 1}, {S::On, 2, {}, {1, 2}, 1}, {S::Off, 1, {}, {2}, 1}, {S::Off, 2, {}, {}, 1}}},
      {"asking twice starts once", {{S::On, 1, {}, {1}, 1}, {S::On, 1, {}, {1}, 1}}},
      {"off while not wanted", {{S::Off, 3, {}, {}, 0}, {S::On, 1, {}, {1}}, {S::Off, 3, {}, {1}, 1}}},
      {"the keys with two on, a third refused for 59 s and granted at 60 s",
       {{S::On, 1, {}, {1}},
        {S::On, 2, {}, {1, 2}},
        {S::Keys, 0, {}, {}},
        {S::On, 3, {}, {}},
        {S::Wait, 0, 59s, {}},
        {S::On, 3, {}, {}},
        {S::Wait, 0, 1s, {}},
        {S::On, 1, {}, {}},
        {S::On, 3, {}, {3}, 2}}},
      {"a refused session ends; another id is granted, the ended id again too",
       {{S::On, 1, {}, {1}},
        {S::Keys, 0, {}, {}},
        {S::Wait, 0, 60s, {}},
        {S::On, 1, {}, {}},
        {S::Ended, 1, {}, {}},
        {S::On, 4, {}, {4}},
        {S::On, 1, {}, {1, 4}, 2}}},
      {"losing control and ending withdraw the request",
       {{S::On, 1, {}, {1}}, {S::On, 2, {}, {1, 2}}, {S::Released, 1, {}, {2}}, {S::Ended, 2, {}, {}, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so the refusals, the clock and the count of starts begin from
    // nothing.
    PrivPolicyRig rig;
    privpol_run(rig, c.steps);
  }
}

// A start under way already counts as in force (a stream started meanwhile
// must not take x11grab); a failed start is not.
TEST(PrivacyPolicy, InForceFromTheStartOnAndNotAfterAFailedStart) {
  PrivPolicyRig rig;
  rig.start_error = "no display";
  rig.state.set_privacy_mode(1, true);
  EXPECT_FALSE(rig.state.in_force());
  rig.start_error.reset();
  rig.state.set_privacy_mode(1, true);
  EXPECT_TRUE(rig.state.in_force());
  // Both starts saw privacy mode in force from within the callback, the failing one included; it
  // was taken back only after the error was returned.
  EXPECT_EQ(rig.in_force_at_start, (std::vector<bool>{true, true}));
  rig.state.set_privacy_mode(1, false);
  EXPECT_FALSE(rig.state.in_force());
}

// Every stream on the ffmpeg road is offered its last request once; a full
// queue gets it at a later check, a closed one and the other roads never.
TEST(PrivacyPolicy, StreamsOnFfmpegAreMovedThroughTheirRestreamQueues) {
  using Cell = state::Locked<std::optional<wire::StreamReq>>;
  // Makes the cell that holds a stream's last request. An entry whose cell is empty, such as
  // number 2 below, stands for a stream that is not on ffmpeg and has nothing to send again.
  const auto request = [](std::uint16_t port) {
    wire::StreamReq r;
    r.port = port;
    return std::make_shared<Cell>(std::optional<wire::StreamReq>(r));
  };
  RestreamTable table;
  auto [free_tx, free_rx] = core::runtime::make_channel<wire::StreamReq>(1);
  auto [native_tx, native_rx] = core::runtime::make_channel<wire::StreamReq>(1);
  auto [full_tx, full_rx] = core::runtime::make_channel<wire::StreamReq>(1);
  // Kept as a pair so that the receiver alone can be destroyed on the next line while the sender
  // goes into the table, which gives a queue whose sends fail for good.
  auto closed = core::runtime::make_channel<wire::StreamReq>(1);
  auto closed_tx = closed.first;
  { auto gone = std::move(closed.second); }
  // With room for one message, this filler makes the queue full before the move is tried.
  ASSERT_EQ(full_tx.try_send(wire::StreamReq{}), core::runtime::TrySend::Sent);
  table.insert(1, RestreamEntry{free_tx, request(5001)});
  table.insert(2, RestreamEntry{native_tx, std::make_shared<Cell>()});
  table.insert(3, RestreamEntry{full_tx, request(5003)});
  table.insert(4, RestreamEntry{closed_tx, request(5004)});

  // Each entry takes a different path: 1 gets its request at once, 2 is skipped, 3 is remembered
  // for a later try, and 4 is dropped because its queue is closed.
  move_ffmpeg_streams(table);
  auto got = free_rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 5001);
  EXPECT_FALSE(native_rx.try_receive());

  retry_stream_moves(table);  // still full
  ASSERT_TRUE(full_rx.try_receive());
  // Only the filler was in the queue, so the retry while it was full neither queued nor replaced
  // anything. The next retry finds room and delivers port 5003.
  EXPECT_FALSE(full_rx.try_receive());
  retry_stream_moves(table);
  got = full_rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 5003);
  // Done with: later checks send nothing more.
  retry_stream_moves(table);
  EXPECT_FALSE(full_rx.try_receive());
  EXPECT_FALSE(free_rx.try_receive());

  // Privacy mode over: a queue that was full is not tried any more.
  ASSERT_EQ(full_tx.try_send(wire::StreamReq{}), core::runtime::TrySend::Sent);
  move_ffmpeg_streams(table);
  // The pending move of entry 3 is dropped before its queue is emptied, so the retry that follows
  // has nothing left to deliver even though there is room.
  forget_stream_moves();
  ASSERT_TRUE(full_rx.try_receive());
  retry_stream_moves(table);
  EXPECT_FALSE(full_rx.try_receive());
  // The pending moves are kept outside the table and these objects, so they are cleared again for
  // whatever test runs next in the process.
  forget_stream_moves();
}

TEST(PrivacyPolicy, TheKeysLogTheSessionsAndTurnItOff) {
  log::CaptureSink cap;
  PrivPolicyRig rig;
  rig.state.set_privacy_mode(1, true);
  rig.state.set_privacy_mode(2, true);
  // Two sessions asked but the line appears once, because only the first request starts the
  // backend.
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, kOnLog), 1u);
  rig.state.turned_off_by_keys();
  rig.state.set_privacy_mode(3, true);
  std::vector<std::string> lines;
  for (const auto& r : cap.of_target(kLogTarget)) lines.push_back(r.message);
  // The order is part of the check: the line about the keys comes before the one for switching
  // off, and the refusal of session 3 follows because it asks with no time passed since the keys.
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kOnLog), std::string(kKeysOffLog), std::string(kOffLog),
                                             std::string(kRefusedLog)}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kKeysOffLog, {{"sessions", 2}}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kRefusedLog, {{"sid", 3}}));
}

// The session's request entry: the refusals, and the audit record of the
// state each applied request left, never of what was asked.
TEST(PrivacyPolicy, RequestsAreRefusedOrAppliedAndAuditedWithTheirOutcome) {
  PrivPolicyRig rig;
  // on_privacy_request and is_on reach the policy through this process-wide pointer. It points to
  // a local object, so it has to be cleared before the test returns.
  set_process_state(&rig.state);
  std::vector<std::string> audited;
  audit_watch::AuditPort port;
  // Notes the session and the state passed to the port, as in "77 off", so that the steps can be
  // compared as plain text.
  port.record_privacy = [&](const shell::AppHandle&, std::uint64_t sid, bool on) {
    audited.push_back(std::to_string(sid) + (on ? " on" : " off"));
  };
  audit_watch::set_port(std::move(port));
  const shell::AppHandle app;
  struct Case {
    // Only Ask steps use sid, on, may_control and is_on. audited lists what this one step adds, so
    // an empty list means that the step must not write a record.
    const char* what;
    enum { Ask, Keys, FailStarts } op = Ask;
    std::uint64_t sid = 0;
    bool on = false, may_control = true;
    std::vector<std::string> audited;  // what this step adds
    bool is_on = false;
  };
  // The rows where request and outcome differ matter most. Session 1 asks for on after the keys
  // and is recorded as "1 off", and so is session 2 when the backend fails. A view-only request
  // for on is refused before it is applied and leaves no record, while a view-only request for off
  // is applied and recorded.
  const std::vector<Case> cases = {
      {"view-only asks for it", Case::Ask, 77, true, false, {}, false},
      {"view-only may turn it off", Case::Ask, 77, false, false, {"77 off"}, false},
      {"a controlling session gets it", Case::Ask, 1, true, true, {"1 on"}, true},
      {"and turns it off", Case::Ask, 1, false, true, {"1 off"}, false},
      {"on again", Case::Ask, 1, true, true, {"1 on"}, true},
      {"the keys take it back", Case::Keys},
      {"refused after the keys: audited as off", Case::Ask, 1, true, true, {"1 off"}, false},
      {"a minute later, a backend that cannot start", Case::FailStarts},
      {"a failed start: audited as off", Case::Ask, 2, true, true, {"2 off"}, false},
  };
  log::CaptureSink cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = audited.size();
    switch (c.op) {
      case Case::Keys: rig.state.turned_off_by_keys(); break;
      case Case::FailStarts:
        // 61 s is past the 60 s refusal, and the next row uses session 2, which was not on when
        // the keys were pressed. The start error is then the only reason left for the request to
        // fail.
        rig.clock.advance(std::chrono::seconds(61));
        rig.start_error = "no screen";
        break;
      case Case::Ask:
        on_privacy_request(app, c.sid, c.on, c.may_control);
        EXPECT_EQ(is_on(c.sid), c.is_on);
        break;
    }
    EXPECT_EQ(std::vector<std::string>(audited.begin() + static_cast<std::ptrdiff_t>(before), audited.end()),
              c.audited);
  }
  // Session 77 asked twice, but only its request for on was refused, so there is one line.
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, kViewOnlyLog), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kViewOnlyLog, {{"sid", 77}}));
  // Unset port: the request still goes through.
  audit_watch::clear_port();
  rig.start_error.reset();
  on_privacy_request(app, 3, true, true);
  EXPECT_TRUE(is_on(3));
  // Still the six records of the table: the request of session 3 was applied without a port and
  // added none.
  EXPECT_EQ(audited.size(), 6u);
  set_process_state(nullptr);
}

// Reads the reports of one session's thread.
struct PrivReportRig {
  // The reporter thread works on this member. The destructor joins the thread in its body, before
  // any member is destroyed.
  PrivPolicyRig rig;
  core::runtime::Sender<wire::DataMsg> tx;
  core::runtime::Receiver<wire::DataMsg> rx;
  std::thread reporter;

  explicit PrivReportRig(std::size_t capacity = 16) {
    auto [t, r] = core::runtime::make_channel<wire::DataMsg>(capacity);
    tx = std::move(t);
    rx = std::move(r);
  }
  void start(std::uint64_t sid) {
    reporter = std::thread([this, sid, q = tx] { rig.state.report_state(q, sid); });
    // The thread has its own copy of the sender, so this one is given up. A test that wants to put
    // something into the queue itself must do it before start().
    tx = {};
  }
  ~PrivReportRig() {
    // Dropping the receiver closes the channel, and the join relies on report_state returning
    // because of that. With the two lines swapped the join could wait for good.
    rx = {};
    if (reporter.joinable()) reporter.join();
  }
  // The next report, waiting up to 5 s.
  std::optional<bool> next() {
    // Uses the real clock, since the reports come from another thread. Both a timeout and a
    // message of another kind give nullopt, which equals neither true nor false, so a comparison
    // in a test fails in either case.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto m = rx.try_receive()) {
        if (auto* p = std::get_if<wire::Privacy>(&*m)) return p->value;
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

TEST(PrivacyPolicy, ReportsFollowTheStateAndRepeatEveryFiveSeconds) {
  PrivReportRig r;
  r.start(5);
  // The first report comes without the clock being moved, so a viewer learns the state as soon as
  // its session starts.
  EXPECT_EQ(r.next(), false);
  r.rig.state.set_privacy_mode(5, true);
  EXPECT_EQ(r.next(), true);
  // The state has not changed since the last report, so only the 5 s repeat can bring another one.
  // The manual clock makes that happen without a real wait.
  r.rig.clock.advance(5s);
  EXPECT_EQ(r.next(), true);
  r.rig.state.set_privacy_mode(5, false);
  EXPECT_EQ(r.next(), false);
  // A start that fails drops the request: the reports stay false.
  r.rig.start_error = "no display";
  log::CaptureSink cap;
  r.rig.state.set_privacy_mode(5, true);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kLogTarget, kNotStartedLog, {{"error", "no display"}}));
  EXPECT_FALSE(r.rig.state.is_on(5));
  EXPECT_FALSE(r.rig.state.backend_running());
  r.rig.clock.advance(5s);
  EXPECT_EQ(r.next(), false);
}

TEST(PrivacyPolicy, AFullQueueLosesTheReportUntilThereIsRoom) {
  PrivReportRig r(1);
  // The filler takes the only place before the reporter runs, so no report can be queued until the
  // test receives it.
  r.tx.try_send(wire::DataMsg(wire::Stats{"filler"}));
  r.start(6);
  r.rig.state.set_privacy_mode(6, true);
  // The filler first; the report that found no room comes after, with the state now.
  auto first = r.rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<wire::Stats>(*first));
  EXPECT_EQ(r.next(), true);
}

TEST(PrivacyPolicy, AHostWithoutPrivacyModeSendsNoReport) {
  log::CaptureSink cap;
  PrivReportRig r;
  // Set before start(), because the thread reads it as soon as it runs.
  r.rig.can = false;
  r.start(8);
  // The receiver is still open here, so the join returns only if report_state ends by itself when
  // privacy mode is not available.
  r.reporter.join();
  EXPECT_TRUE(cap.contains(log::Level::Debug, kLogTarget, kUnavailableLog, {{"sid", 8}}));
  EXPECT_FALSE(r.rx.try_receive());
}

// The backend over a scripted screen.
std::atomic<int> privsim_offs{0};
void privsim_off() { privsim_offs.fetch_add(1); }

// The script is shared by the test and the screen that open makes, so a test can change it during
// a run and still read what was recorded after the screen is gone.
BackendOptions privsim_options(std::shared_ptr<platform::sim::PrivacyScript> script) {
  BackendOptions o;
  o.open = [script]() -> Result<std::unique_ptr<platform::privacy::Screen>, std::string> {
    return platform::sim::privacy_screen(script);
  };
  o.off = &privsim_off;
  return o;
}

// Polls every 5 ms with a limit of 5 s. done() runs without any lock of its own, so predicates
// that read a script take its mutex.
template <class F>
bool privsim_wait(F done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(PrivacyBackend, StartFailuresLeaveNothingBehind) {
  struct Case {
    std::string window_error, hold_error, want;
  };
  // One case fails while making the black window and the other while taking hold of the input,
  // which is the later step: the windows are open by then and have to be closed again. An empty
  // string means that the step works.
  for (const Case& c : {Case{"cannot make the black window (BadAlloc)", "", "cannot make the black window (BadAlloc)"},
                        Case{"", "no mouse hook (Xvfb mouse: frozen)", "no mouse hook (Xvfb mouse: frozen)"}}) {
    auto script = std::make_shared<platform::sim::PrivacyScript>();
    script->monitors = {{0, 0, 800, 600}, {800, 0, 1600, 600}};
    if (!c.window_error.empty()) script->window_error = c.window_error;
    if (!c.hold_error.empty()) script->hold_error = c.hold_error;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(backend_start(flag, privsim_options(script)), c.want);
    // backend_start may return before its thread has put things back, so the screen being closed
    // is awaited before the windows and the hold are checked.
    EXPECT_TRUE(privsim_wait([&] {
      std::lock_guard lock(script->mu);
      return script->closed;
    }));
    EXPECT_TRUE(script->open_windows.empty());
    EXPECT_FALSE(script->held);
  }
}

TEST(PrivacyBackend, AStartThatTimesOutStillRunsLaterAndUndoesItself) {
  // A run that holds the backend lock keeps the next one waiting.
  auto first_script = std::make_shared<platform::sim::PrivacyScript>();
  // This run is left going on purpose: until its flag is set near the end, the second start cannot
  // get past the lock.
  first_script->monitors = {{0, 0, 800, 600}};
  auto first = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(backend_start(first, privsim_options(first_script)), std::nullopt);
  auto script = std::make_shared<platform::sim::PrivacyScript>();
  script->monitors = {{0, 0, 800, 600}};
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto o = privsim_options(script);
  // A short limit makes the caller give up while its thread is still waiting for the lock, so the
  // error is returned although the thread lives on.
  o.start_limit = 50ms;
  EXPECT_EQ(backend_start(late, o), std::string(kNoThreadText));
  // The late flag is set before the first run is released, so the second run finds its order to
  // stop already there when it gets the lock.
  late->store(true);
  first->store(true);
  EXPECT_TRUE(privsim_wait([&] {
    std::lock_guard lock(script->mu);
    return script->closed;
  }));
  // One hold shows that the late run did begin once the lock was free; the checks after it show
  // that it let go of the input and closed its window by itself.
  EXPECT_EQ(script->holds, 1);
  EXPECT_TRUE(script->open_windows.empty());
  EXPECT_FALSE(script->held);
}

TEST(PrivacyBackend, ANewMonitorThatCannotBeCoveredIsLoggedAndTheRunGoesOn) {
  log::CaptureSink cap;
  auto script = std::make_shared<platform::sim::PrivacyScript>();
  script->monitors = {{0, 0, 800, 600}};
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(backend_start(flag, privsim_options(script)), std::nullopt);
  {
    // The backend thread reads the script while it runs, so the new monitor and the error that
    // goes with it are set together under the lock. Otherwise the monitor might be covered before
    // the error was in place.
    std::lock_guard lock(script->mu);
    script->window_error = "cannot make the black window (BadAlloc)";
    script->monitors.push_back({800, 0, 1600, 600});
  }
  EXPECT_TRUE(privsim_wait([&] {
    return cap.contains(log::Level::Warn, kBackendLogTarget, kMonitorUncoveredLog,
                        {{"error", "cannot make the black window (BadAlloc)"}});
  }));
  {
    std::lock_guard lock(script->mu);
    // The window of the first monitor stays open and the input stays held: a monitor that cannot
    // be covered does not end the run, unlike a window error at the start.
    EXPECT_EQ(script->open_windows.size(), 1u);
    EXPECT_TRUE(script->held);
    script->window_error.reset();
  }
  // Nothing but the error was changed, so the second window can only come from the backend trying
  // the uncovered monitor again.
  EXPECT_TRUE(privsim_wait([&] {
    std::lock_guard lock(script->mu);
    return script->open_windows.size() == 2;
  }));
  flag->store(true);
  EXPECT_TRUE(privsim_wait([&] {
    std::lock_guard lock(script->mu);
    return script->closed;
  }));
}

TEST(PrivacyBackend, LocalEventsGoThroughTheBlocker) {
  namespace pv = platform::privacy;
  using K = pv::LocalEvent::Kind;
  auto script = std::make_shared<platform::sim::PrivacyScript>();
  script->monitors = {{0, 0, 800, 600}};
  script->keys_down = {50};     // Shift held at the start
  script->buttons_down = {8};   // the first extra button too
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The counter is shared by the process, so it is set to zero before the backend can call
  // privsim_off.
  privsim_offs.store(0);
  ASSERT_EQ(backend_start(flag, privsim_options(script)), std::nullopt);
  {
    std::lock_guard lock(script->mu);
    // Key 38 goes down and up during the run, so both events are consumed. Keys 50 and button 8
    // were down at the start: their first release passes and the second does not. Button 1 and the
    // motion are consumed, and the last four key presses complete the combination that calls
    // privsim_off.
    script->events = {{K::KeyDown, 38}, {K::KeyUp, 38},      {K::KeyUp, 50},   {K::KeyUp, 50},
                      {K::ButtonUp, 8}, {K::ButtonUp, 8},    {K::ButtonDown, 1}, {K::ButtonUp, 1},
                      {K::Motion, 0, 5, 5}, {K::KeyDown, 105}, {K::KeyDown, 108}, {K::KeyDown, 133},
                      {K::KeyDown, 33}};
  }
  // Waiting for the turn-off also makes sure the events before it were handled, as the combination
  // is last in the list. Stopping the run earlier could leave some of them unread.
  EXPECT_TRUE(privsim_wait([] { return privsim_offs.load() == 1; }));
  flag->store(true);
  EXPECT_TRUE(privsim_wait([&] {
    std::lock_guard lock(script->mu);
    return script->closed;
  }));
  EXPECT_EQ(script->passed_keys, std::vector<unsigned>{50});
  EXPECT_EQ(script->passed_buttons, std::vector<unsigned>{8});
}

}  // namespace
}  // namespace kestrune::app::host::privacy
