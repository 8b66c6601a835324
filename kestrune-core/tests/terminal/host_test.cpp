// The terminal host: its turn steps with fake shells whose queues the test
// fills (times handed in as plain milliseconds), the task loop on a test
// io_context with a ManualClock, and one real bash typed into through a
// viewer-side stream of the test.

#include "kestrune-core/terminal/host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/overloaded.hpp"
#include "common/testing/short_dir.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/runtime/support.hpp"
#include "terminal/shell_rig.hpp"

namespace kestrune::core::terminal {
namespace {

using namespace std::chrono_literals;
using wire::DataMsg;
using wire::TermAck;
using wire::TermClose;
using wire::TermData;
using wire::TermOpen;
using wire::TermResize;

// A console that only records resizes; the fake shell has no real one.
class RecordingConsole final : public platform::pty::Console {
 public:
  explicit RecordingConsole(std::shared_ptr<std::vector<std::pair<int, int>>> resizes) : resizes_(std::move(resizes)) {}
  // Writes into a vector the test also holds, because the console itself is moved into the session
  // and is out of the test's reach from then on.
  Result<void, platform::OsError> resize(std::uint16_t cols, std::uint16_t rows) override {
    resizes_->emplace_back(cols, rows);
    return {};
  }
  // The fake session is built straight from its parts, so nothing has to be started, read or
  // written through this console. A call to any of these three would surface as an ENOSYS error
  // rather than pass as a success.
  Result<std::unique_ptr<platform::pty::Child>, platform::OsError> start(const platform::SpawnSpec&,
                                                                         const platform::pty::ChildStarter&) override {
    return err(platform::OsError::from_code(ENOSYS));
  }
  Result<std::unique_ptr<platform::pty::Reader>, platform::OsError> clone_reader() override {
    return err(platform::OsError::from_code(ENOSYS));
  }
  Result<std::unique_ptr<platform::pty::Writer>, platform::OsError> take_writer() override {
    return err(platform::OsError::from_code(ENOSYS));
  }

 private:
  std::shared_ptr<std::vector<std::pair<int, int>>> resizes_;
};

// Stands in for the signal to a real process. Tests read the shared counter to tell that a shell
// was ended, and that it was ended exactly once.
class CountingKiller final : public platform::pty::Killer {
 public:
  explicit CountingKiller(std::shared_ptr<int> kills) : kills_(std::move(kills)) {}
  Result<void, platform::OsError> kill() override {
    ++*kills_;
    return {};
  }

 private:
  std::shared_ptr<int> kills_;
};

// Both ends of one fake shell. The members are shared pointers, so the session and the test keep
// looking at the same queues and counters, even after the vector in Fakes grows and moves its
// elements.
struct FakeShell {
  std::shared_ptr<pty::ShellShared> shared = std::make_shared<pty::ShellShared>();
  std::shared_ptr<std::vector<std::pair<int, int>>> resizes = std::make_shared<std::vector<std::pair<int, int>>>();
  std::shared_ptr<int> kills = std::make_shared<int>(0);

  // Only fills the queue and wakes nobody, unlike a real pty thread. Tests on HostRig call a turn
  // themselves afterwards; tests on the task must use the wake handle. ASSERT_TRUE needs the
  // function to return void.
  void print(std::string_view s) { ASSERT_TRUE(shared->output.push(Bytes(s.begin(), s.end()))); }
  // Sets the end text under its mutex and leaves the output queue open, so that a test can place
  // the exit before, or without, the end of the output.
  void exit(std::string text) {
    std::scoped_lock hold(shared->exit_mu);
    shared->exit = std::move(text);
  }
  // Empties the input queue while reading it, so a second call answers only what arrived in
  // between. Taking the bytes here does not count them as written; that is the separate counter in
  // the shared state.
  std::string typed() {
    std::string all;
    Bytes b;
    while (shared->input.try_pop(b) == pty::BlockQueue::Took::Block) all.append(b.begin(), b.end());
    return all;
  }
};

// The hooks over fake shells, and what they saw.
struct Fakes {
  // Gains one entry for each successful spawn, in order, so its size tells how many shells were
  // started. A reference to an element may dangle after another terminal is opened, since the
  // vector can reallocate.
  std::vector<FakeShell> shells;
  std::vector<TerminalAccess> access;
  // Empty means the policy allows terminals. A text is the reason a terminal is refused or closed
  // with, and a test may change it between turns.
  std::optional<std::string> policy_reason;
  std::optional<std::string> spawn_error;
  int policy_calls = 0;
  std::shared_ptr<runtime::Notify> wake;  // as the spawn was handed it

  // The hooks capture this object by address, so it must stay in place and outlive the host that
  // holds them.
  TerminalHostHooks hooks() {
    TerminalHostHooks h;
    h.policy = [this] {
      ++policy_calls;
      return policy_reason;
    };
    h.spawn = [this](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<runtime::Notify> w) -> SpawnResult {
      wake = std::move(w);
      // Returns before a shell is added, so a failed start leaves the shells list as it was.
      if (spawn_error) return err(*spawn_error);
      FakeShell& s = shells.emplace_back();
      return std::make_unique<pty::PtySession>(std::make_unique<RecordingConsole>(s.resizes),
                                               std::make_unique<CountingKiller>(s.kills), s.shared, 4242, cols, rows);
    };
    h.access = [this](const TerminalAccess& a) { access.push_back(a); };
    return h;
  }
};

struct HostRig {
  // Declared before the host, whose initialiser calls hooks() on it. Members are destroyed in
  // reverse order, so the fakes also outlive the host.
  Fakes fakes;
  TerminalHost host{fakes.hooks()};
  log::CaptureSink cap;
  std::vector<DataMsg> out;
  // Milliseconds, moved by hand only. Tests that set an absolute time, such as 1000 plus a grace,
  // count from this start value.
  std::uint64_t now = 1000;

  // One turn: the messages, then the turn's steps; answers what it sent.
  std::vector<DataMsg> turn(std::vector<DataMsg> messages = {}) {
    // The messages and the steps after them see the same time, so whatever a message starts is
    // already due for its first step in this very turn.
    for (auto& m : messages) host.handle_message(std::move(m), now);
    host.run_turn(now);
    auto sent = host.take_outgoing();
    // Keeps a copy of everything sent across turns, for checks on the order or the total; the
    // return value holds this turn's messages alone.
    out.insert(out.end(), sent.begin(), sent.end());
    return sent;
  }
  std::vector<DataMsg> open(std::uint32_t id, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    return turn({TermOpen{id, cols, rows}});
  }
};

// Picks the messages of one type in the order they were sent. Without an id it takes them from
// every terminal.
template <class T>
std::vector<T> of(const std::vector<DataMsg>& msgs, std::optional<std::uint32_t> id = std::nullopt) {
  std::vector<T> got;
  for (const auto& m : msgs) {
    if (const T* t = std::get_if<T>(&m); t && (!id || t->id == *id)) got.push_back(*t);
  }
  return got;
}

// The data segments in sequence order, each once (a resend repeats one).
std::string data_text(const std::vector<DataMsg>& msgs, std::uint32_t id) {
  std::map<std::uint32_t, Bytes> by_seq;
  // emplace ignores a sequence number that is already present, so a resent segment adds nothing,
  // and the map puts late segments in their place.
  for (const auto& d : of<TermData>(msgs, id)) by_seq.emplace(d.seq, d.data);
  std::string s;
  for (const auto& [seq, data] : by_seq) s.append(data.begin(), data.end());
  return s;
}

// The second open for a live id must send one message in total, the acknowledgement, and start no
// second shell. The log and the access report must also stay at one entry.
TEST(TerminalHost, ARepeatedOpenOnlyAcknowledges) {
  HostRig rig;
  auto first = rig.open(1);
  EXPECT_EQ(of<TermAck>(first, 1).size(), 1u);
  auto again = rig.open(1);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(of<TermAck>(again, 1).size(), 1u);
  EXPECT_EQ(rig.fakes.shells.size(), 1u);
  EXPECT_EQ(rig.cap.count(log::Level::Info, kHostTarget, kLogOpened), 1u);
  EXPECT_EQ(rig.fakes.access, (std::vector<TerminalAccess>{AccessOpened{1}}));
}

TEST(TerminalHost, RefusalsAndTheirReports) {
  struct Case {
    const char* name;
    std::function<void(HostRig&)> before;
    std::uint32_t id;
    std::string reason;
    // One flag drives both the log check and the access check: a refusal is either reported in
    // both places or in neither.
    bool logged_and_reported;
  };
  const std::vector<Case> cases = {
      {"a used id", [](HostRig& r) {
         // A failed start uses up id 7 without leaving a terminal open. The error is then removed,
         // so the next open of 7 can only be refused because of the id. The log and the reports
         // are cleared to hide the first refusal.
         r.fakes.spawn_error = "no pty";
         r.open(7);
         r.fakes.spawn_error.reset();
         r.cap.clear();
         r.fakes.access.clear();
       }, 7, "closed", false},
      {"a fifth terminal", [](HostRig& r) { for (std::uint32_t i = 1; i <= 4; ++i) r.open(i); r.fakes.access.clear(); }, 5,
       "limit", true},
      {"the policy", [](HostRig& r) { r.fakes.policy_reason = "view-only"; }, 3, "view-only", true},
      {"1024 ids used", [](HostRig& r) {
         // Each open fails, so ids are used up while no terminal stays open. The refusal of the
         // fresh id 9 therefore comes from the count of ids and not from the limit of four open
         // terminals.
         r.fakes.spawn_error = "no pty";
         for (std::uint32_t i = 100; i < 100 + kMaxTerminalIds; ++i) r.open(i);
         r.fakes.spawn_error.reset();
         r.cap.clear();
         r.fakes.access.clear();
       }, 9, "limit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    c.before(rig);
    // Taken after the preparation, which may have started shells of its own (four in the case of
    // the fifth terminal), so the later comparison covers the refused open alone.
    const std::size_t shells = rig.fakes.shells.size();
    auto sent = rig.open(c.id);
    // The refusal is a close with sequence number 0, since no stream exists that could have sent
    // anything earlier under this id.
    EXPECT_EQ(of<TermClose>(sent, c.id), (std::vector<TermClose>{{c.id, 0, c.reason}}));
    EXPECT_EQ(of<TermData>(sent, c.id).size() + of<TermAck>(sent, c.id).size(), 0u);
    EXPECT_EQ(rig.fakes.shells.size(), shells);
    EXPECT_EQ(rig.cap.contains(log::Level::Info, kHostTarget, kLogRefused, {{"id", c.id}, {"reason", c.reason}}),
              c.logged_and_reported);
    // Compares the whole list, so an additional report fails the logged cases. For the used id the
    // list must differ from the single refusal; there the expected value is false.
    EXPECT_EQ(rig.fakes.access == (std::vector<TerminalAccess>{AccessRefused{c.id, c.reason}}), c.logged_and_reported);
  }
}

// A failed start has its own warning in place of the usual refusal line, while the access report
// is still a refusal. The text of the error travels to the viewer behind the prefix "spawn:".
TEST(TerminalHost, AFailedShellStartIsLoggedAndRefusedWithItsText) {
  HostRig rig;
  rig.fakes.spawn_error = pty::kBorrowedRoot;
  auto sent = rig.open(2);
  const std::string reason = "spawn:" + std::string(pty::kBorrowedRoot);
  EXPECT_EQ(of<TermClose>(sent, 2), (std::vector<TermClose>{{2, 0, reason}}));
  EXPECT_TRUE(rig.cap.contains(log::Level::Warn, kHostTarget, kLogSpawnFailed, {{"id", "2"}, {"e", pty::kBorrowedRoot}}));
  EXPECT_EQ(rig.cap.count(log::Level::Info, kHostTarget, kLogRefused), 0u);
  EXPECT_EQ(rig.fakes.access, (std::vector<TerminalAccess>{AccessRefused{2, reason}}));
}

TEST(TerminalHost, TheFifthIdStaysUsableOnceATerminalHasClosed) {
  HostRig rig;
  for (std::uint32_t i = 1; i <= 4; ++i) rig.open(i);
  // Refused, because four terminals are open. Unlike a failed start, this refusal must not use up
  // the id, which the open of 5 at the end proves.
  rig.open(5);
  // The viewer closes terminal 1; the host answers with its own close,
  // which the viewer acknowledges.
  auto answer = rig.turn({TermClose{1, 0, ""}});
  auto closes = of<TermClose>(answer, 1);
  // The stream answers a close with its own at once; the end reason is the host's.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(*rig.fakes.shells[0].kills, 1);
  // Acknowledging one past the sequence number of the close confirms the close itself. With that
  // the stream is finished and the host can drop the terminal, which frees a place for another.
  rig.turn({TermAck{1, closes[0].seq + 1, {}, 32}});
  EXPECT_FALSE(rig.host.terminals().contains(1));
  EXPECT_TRUE(rig.cap.contains(log::Level::Info, kHostTarget, kLogClosed, {{"id", "1"}, {"reason", "closed"}}));
  rig.open(5);
  EXPECT_TRUE(rig.host.terminals().contains(5));
}

TEST(TerminalHost, ACloseForAnUnknownTerminalIsAcknowledged) {
  for (std::uint32_t seq : {0u, 41u, 4294967295u}) {
    HostRig rig;
    auto sent = rig.turn({TermClose{9, seq, "closed"}});
    // An acknowledgement names the next number expected: 0 gives 1 and 41 gives 42. At the largest
    // 32-bit value adding one would wrap to 0, so the number is sent back unchanged.
    const std::uint32_t ack = seq == 4294967295u ? seq : seq + 1;
    EXPECT_EQ(of<TermAck>(sent), (std::vector<TermAck>{{9, ack, {}, 0}}));
  }
}

TEST(TerminalHost, TheShellsLastOutputGoesBeforeItsEnd) {
  struct Case {
    const char* name;
    bool output_ends;
    std::uint64_t close_after_ms;
  };
  // Two ways for the end to become final: the output queue is closed, which ends the terminal in
  // the same turn, or it stays open and the grace after the exit has to run out.
  for (const auto& c : {Case{"the output ends", true, 0}, Case{"the grace passes", false, kShellEndGraceMs}}) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    rig.open(1);
    FakeShell& shell = rig.fakes.shells[0];
    shell.print("first ");
    shell.exit("exit:3");
    if (c.output_ends) shell.shared->output.close();
    rig.turn();
    if (!c.output_ends) {
      // Output still on its way within the grace is delivered too.
      rig.now += 100;
      shell.print("last");
      auto mid = rig.turn();
      EXPECT_TRUE(of<TermClose>(mid, 1).empty());
      // The grace counts from the turn at 1000 that first saw the exit; the output at 1100 does
      // not extend it. One millisecond before its end there must still be no close.
      rig.now = 1000 + c.close_after_ms - 1;
      EXPECT_TRUE(of<TermClose>(rig.turn(), 1).empty());
      rig.now = 1000 + c.close_after_ms;
      rig.turn();
    }
    // Nothing is acknowledged here, so segments may have been sent again while time passed.
    // data_text counts each only once.
    EXPECT_EQ(data_text(rig.out, 1), c.output_ends ? "first " : "first last");
    auto closes = of<TermClose>(rig.out, 1);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, "exit:3");
    // The close comes after every data segment.
    std::size_t last_data = 0, close_at = 0;
    for (std::size_t i = 0; i < rig.out.size(); ++i) {
      if (std::holds_alternative<TermData>(rig.out[i])) last_data = i;
      if (std::holds_alternative<TermClose>(rig.out[i])) close_at = i;
    }
    EXPECT_LT(last_data, close_at);
    EXPECT_TRUE(rig.cap.contains(log::Level::Info, kHostTarget, kLogShellEnded, {{"id", "1"}, {"reason", "exit:3"}}));
  }
}

TEST(TerminalHost, AViewerThatNeverAcknowledgesBoundsTheOutputHeld) {
  HostRig rig;
  rig.open(1);
  FakeShell& shell = rig.fakes.shells[0];
  const std::string block(pty::kBlockMax, 'x');
  // The highest amount seen after any turn. The bound must hold all the time, so looking only at
  // the end would not be enough.
  std::size_t most = 0;
  for (int i = 0; i < 100; ++i) {
    // The reader fills the queue whenever there is room.
    while (shell.shared->output.bytes() < pty::kOutputBlocks * pty::kBlockMax) shell.print(block);
    // Time moves on by 1000 ms in all, without any acknowledgement, so the stream goes through its
    // timers while the shell keeps offering more.
    rig.now += 10;
    rig.turn();
    most = std::max(most, TerminalHost::held_output(rig.host.terminals().at(1)));
  }
  // The send queue did fill (the window let only 32 segments out) ...
  EXPECT_GT(most, forward::kTerminalStream.send_buffer_limit);
  // ... and no more than the current block and the pty's 4 came on top.
  EXPECT_LE(most, forward::kTerminalStream.send_buffer_limit + (pty::kOutputBlocks + 1) * pty::kBlockMax);
}

TEST(TerminalHost, AResizeToZeroOrTheSameSizeDoesNothing) {
  HostRig rig;
  rig.open(1, 80, 24);
  // A zero in either direction, the size already in use and a terminal that does not exist: each
  // is dropped without reaching a console.
  rig.turn({TermResize{1, 0, 30}, TermResize{1, 80, 0}, TermResize{1, 80, 24}, TermResize{2, 100, 30}});
  EXPECT_TRUE(rig.fakes.shells[0].resizes->empty());
  // The first message makes 100 by 30 the current size, so the second is a repeat and only one
  // resize is recorded.
  rig.turn({TermResize{1, 100, 30}, TermResize{1, 100, 30}});
  EXPECT_EQ(*rig.fakes.shells[0].resizes, (std::vector<std::pair<int, int>>{{100, 30}}));
}

TEST(TerminalHost, InputReachesTheShellAndCountsAgainstTheWindowUntilWritten) {
  HostRig rig;
  rig.open(1);
  rig.turn({TermData{1, 0, Bytes{'l', 's', '\n'}}});
  EXPECT_EQ(rig.fakes.shells[0].typed(), "ls\n");
  // The three bytes have left the stream for the shell's queue but still count as pending, so a
  // shell that does not read holds the viewer's window back.
  EXPECT_EQ(rig.host.terminals().at(1).stream.consumer_pending(), 3u);
  // A running total of bytes written to the pty. The host sees it in its next turn and releases
  // the three bytes from the window.
  rig.fakes.shells[0].shared->written = 3;
  rig.turn();
  EXPECT_EQ(rig.host.terminals().at(1).stream.consumer_pending(), 0u);
}

TEST(TerminalHost, APolicyReasonDropsLaterInputAndClosesEveryTerminal) {
  struct Case {
    const char* name;
    bool with_input;
    std::uint64_t within_ms;
  };
  for (const auto& c : {Case{"typed input", true, 0}, Case{"the periodic check", false, kPolicyCheckMs}}) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    rig.open(1);
    rig.open(2);
    rig.fakes.policy_reason = "view-only";
    rig.now += 1;
    if (c.with_input) {
      // Both inputs arrive in one turn. The changed policy must stop the first before it reaches
      // its shell, and the second as well, although that one belongs to the other terminal.
      rig.turn({TermData{1, 0, Bytes{'x'}}, TermData{2, 0, Bytes{'y'}}});
    } else {
      // No message arrives in this branch, so only the check by time can notice the change. It may
      // fall in this turn or in the next; the test asks just that it has happened one period
      // later.
      rig.turn();
      rig.now += c.within_ms;
      rig.turn();
    }
    EXPECT_EQ(rig.fakes.shells[0].typed(), "");
    EXPECT_EQ(rig.fakes.shells[1].typed(), "");
    for (std::uint32_t id : {1u, 2u}) {
      auto closes = of<TermClose>(rig.out, id);
      ASSERT_EQ(closes.size(), 1u) << id;
      EXPECT_EQ(closes[0].reason, "view-only");
      EXPECT_EQ(*rig.fakes.shells[id - 1].kills, 1);
    }
    // One line for each of the two terminals, and none repeated by a later turn.
    EXPECT_EQ(rig.cap.count(log::Level::Info, kHostTarget, kLogPolicyCloses), 2u);
  }
}

TEST(TerminalHost, AStreamThatNeverFinishesItsCloseEndsAfterTenSeconds) {
  HostRig rig;
  rig.open(1);
  rig.fakes.shells[0].exit("exit:0");
  rig.fakes.shells[0].shared->output.close();
  rig.turn();
  // The close has been sent but nobody acknowledges it, so the terminal has to stay for now,
  // waiting for the answer.
  ASSERT_TRUE(rig.host.terminals().contains(1));
  rig.now += kCloseLimitMs - 1;
  rig.turn();
  // A stream this long without an answer may have given up by itself; the
  // reason stays the shell's either way.
  rig.now += 1;
  rig.turn();
  EXPECT_FALSE(rig.host.terminals().contains(1));
  EXPECT_EQ(rig.fakes.access.back(), (TerminalAccess{AccessClosed{1, "exit:0"}}));
}

// The task loop: messages through its queue, time from a ManualClock.
struct TaskRig {
  boost::asio::io_context ctx;
  // Declared before the MillisClock, which is built on it. Advancing this one clock moves both, so
  // the task's timers and its millisecond times agree.
  runtime::ManualClock clock;
  runtime::MillisClock millis{clock};
  Fakes fakes;
  HostSender queue;
  HostReceiver session_rx;

  TaskRig() {
    auto [stx, srx] = runtime::make_channel<DataMsg>(64);
    // The rig keeps the receiving end and plays the session, while the sending end is moved into
    // the host.
    session_rx = std::move(srx);
    HostOptions o;
    o.executor = ctx.get_executor();
    o.clock = &clock;
    o.millis = &millis;
    o.seed = 7;
    queue = host_new(fakes.hooks(), std::move(stx), o);
    // Nothing on the io_context runs by itself. This lets the new task run up to its first wait
    // before a test sends anything.
    runtime::testing::settle(ctx);
  }
  // Empties the channel, so each call answers only what was sent since the last one.
  std::vector<DataMsg> sent() {
    std::vector<DataMsg> got;
    while (auto m = session_rx.try_receive()) got.push_back(std::move(*m));
    return got;
  }
};

TEST(TerminalHostTask, TheSessionEndReportsSessionWithoutMessages) {
  log::CaptureSink cap;
  TaskRig rig;
  // Only queues the message; the task handles both opens when settle runs the io_context.
  ASSERT_EQ(rig.queue.try_send(TermOpen{1, 80, 24}), runtime::TrySend::Sent);
  ASSERT_EQ(rig.queue.try_send(TermOpen{2, 80, 24}), runtime::TrySend::Sent);
  runtime::testing::settle(rig.ctx);
  EXPECT_EQ(of<TermAck>(rig.sent()).size(), 2u);
  // The periodic policy check keeps the task waking while terminals are open.
  const int calls = rig.fakes.policy_calls;
  // One full period passes with no message and no shell output, so an additional policy call can
  // only come from the task's own timer.
  rig.clock.advance(std::chrono::milliseconds(kPolicyCheckMs));
  runtime::testing::settle(rig.ctx);
  EXPECT_GT(rig.fakes.policy_calls, calls);
  // Dropping the sender closes the queue, and that is how the task learns that the session is
  // over.
  rig.queue = {};
  runtime::testing::settle(rig.ctx);
  // With the session gone there is nobody to tell, so no close is sent. The end shows only in the
  // access reports and in the killed shells.
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_EQ(rig.fakes.access, (std::vector<TerminalAccess>{AccessOpened{1}, AccessOpened{2}, AccessClosed{1, "session"},
                                                           AccessClosed{2, "session"}}));
  EXPECT_EQ(*rig.fakes.shells[0].kills, 1);
  EXPECT_EQ(*rig.fakes.shells[1].kills, 1);
  EXPECT_EQ(cap.count(log::Level::Info, kHostTarget, kLogClosed), 0u);
}

TEST(TerminalHostTask, AShellsOutputWakesTheTask) {
  TaskRig rig;
  ASSERT_EQ(rig.queue.try_send(TermOpen{1, 80, 24}), runtime::TrySend::Sent);
  runtime::testing::settle(rig.ctx);
  (void)rig.sent();
  rig.fakes.shells[0].print("hello");
  runtime::testing::settle(rig.ctx);
  EXPECT_EQ(data_text(rig.sent(), 1), "");  // nothing woke it yet
  // What a pty thread does after each block.
  ASSERT_TRUE(rig.fakes.wake);
  // The handle the host passed to the spawn hook. Without this signal the task would sleep on
  // until its next timer or message.
  rig.fakes.wake->notify_one();
  runtime::testing::settle(rig.ctx);
  EXPECT_EQ(data_text(rig.sent(), 1), "hello");
}

// Real bash behind the task, typed into through the test's own viewer-side stream.
TEST(TerminalHostTask, RealBashAnswersWhatIsTyped) {
  kestrune::testing::ShortTempDir home;
  testing::ShellRig shells;  // its job forks the shells
  boost::asio::io_context ctx;
  auto [stx, srx] = runtime::make_channel<DataMsg>(256);
  std::vector<TerminalAccess> access;
  TerminalHostHooks hooks;
  hooks.policy = [] { return std::optional<std::string>(); };
  const auto command = pty::default_shell(testing::bash_sources(home.path().string()));
  hooks.spawn = [&](std::uint16_t cols, std::uint16_t rows, std::shared_ptr<runtime::Notify> wake) {
    return pty::spawn_shell(command, cols, rows, std::move(wake), shells.deps);
  };
  hooks.access = [&](const TerminalAccess& a) { access.push_back(a); };
  HostOptions o;
  o.executor = ctx.get_executor();
  auto queue = host_new(hooks, std::move(stx), o);

  // The far end of the connection, run by the test itself, so that acknowledgements, windows and
  // resends work on both sides.
  auto viewer = forward::ReliableStream::make(runtime::now_ms(), forward::kTerminalStream, false);
  ASSERT_EQ(queue.try_send(TermOpen{1, 80, 24}), runtime::TrySend::Sent);
  std::string screen;
  bool typed = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The terminal echoes the typed line, but that contains 6*7 and not 42, so the match proves that
  // bash worked it out. The pty turns the newline into \r\n.
  while (screen.find("42\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Short slices, so the test takes turns between running the host and playing the viewer on one
    // thread.
    ctx.run_for(5ms);
    const std::uint64_t now = runtime::now_ms();
    while (auto m = srx.try_receive()) {
      std::visit(overloaded{
                     [&](TermData& d) { viewer.on_data(d.seq, forward::segment::Data{std::move(d.data)}, now); },
                     [&](TermAck& a) {
                       viewer.on_ack(a.ack, a.sack, a.wnd, now);
                       // The first acknowledgement shows that the terminal is open. The line is
                       // offered until the stream takes some of it, then not again; a second offer
                       // would type it twice.
                       if (!typed) typed = viewer.offer(as_bytes("echo $((6*7))\n")) > 0;
                     },
                     [&](TermClose& c) { FAIL() << "closed: " << c.reason; },
                     [](auto&) {},
                 },
                 static_cast<wire::DataMsgVariant&>(*m));
    }
    Bytes got = viewer.take_received();
    screen.append(got.begin(), got.end());
    // Tells the stream that these bytes have been used, which opens its receive window again.
    // Without it the host would in time have to stop sending.
    viewer.consumed(got.size(), now);
    for (auto& out : viewer.on_timer(now)) {
      // Everything the viewer's stream wants sent goes back as a message for terminal 1. A full
      // queue is treated like a lost packet, since the stream sends unacknowledged segments again.
      std::visit(overloaded{
                     [&](forward::output::Data& d) { (void)queue.try_send(TermData{1, d.seq, std::move(d.data)}); },
                     [&](forward::output::Ack& a) { (void)queue.try_send(TermAck{1, a.ack, std::move(a.sack), a.wnd}); },
                     [&](forward::output::Close& c) { (void)queue.try_send(TermClose{1, c.seq, std::move(c.reason)}); },
                 },
                 out);
    }
  }
  EXPECT_NE(screen.find("42\r\n"), std::string::npos) << screen;
  queue = {};
  // The task needs some running time to notice the closed queue and report the end of the
  // terminal.
  ctx.run_for(50ms);
  EXPECT_EQ(access, (std::vector<TerminalAccess>{AccessOpened{1}, AccessClosed{1, "session"}}));
}

}  // namespace
}  // namespace kestrune::core::terminal
