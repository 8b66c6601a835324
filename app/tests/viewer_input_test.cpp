// The viewer's input road up to a play session's queues: the five commands
// through the dispatcher, the lossy and the waiting events on a full queue,
// the session look-up, and the two log records that never carry what was typed.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/input_commands.hpp"
#include "app/viewer/session_lookup.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/clock.hpp"
#include "support/env.hpp"
#include "app/tests/support/dispatch.hpp"

namespace kestrune::app::viewer {
namespace {

namespace wire = core::service::wire;
using core::log::Level;
using namespace std::chrono_literals;

// Bounds the waits for answers that are expected to come, so that a hanging command fails its test
// instead of stalling the run.
constexpr auto kWaitLimit = 10s;

using Call = app::testing::CommandReply;

// Gives a test its own runtime, session map and dispatcher. Commands go through the dispatcher on
// that runtime and answer by future, so a test can watch one that is still pending.
class ViewerInput : public ::testing::Test {
 protected:
  // The commands are registered first because the dispatcher gets a const copy of the registry; a
  // command added to registry_ afterwards would not reach it.
  ViewerInput() {
    register_input_commands(registry_, &log_);
    dispatcher_.emplace(std::make_shared<const commands::Registry>(registry_), core::runtime::executor(rt_), &rt_);
  }
  // Stops the runtime before the members are destroyed: the dispatcher holds its executor and
  // address, and the commands were given a pointer to log_.
  ~ViewerInput() override { rt_.shutdown(); }

  // A play session under `id` whose queues nobody drains until the test does.
  struct Queues {
    core::runtime::Receiver<InputEvent> input;
    core::runtime::Receiver<wire::DataMsg> outgoing;
  };
  // Uses the same capacity constants as the play code, so filling a queue here meets its real
  // bound. The senders go into the session, the receivers to the caller.
  Queues add_session(std::uint64_t id) {
    auto [in_tx, in_rx] = core::runtime::make_channel<InputEvent>(play::kInputQueueCapacity);
    auto [out_tx, out_rx] = core::runtime::make_channel<wire::DataMsg>(play::kDataQueueCapacity);
    auto session = std::make_shared<play::PlaySession>();
    session->input_queue = std::move(in_tx);
    session->data_queue = std::move(out_tx);
    state_->sessions->with([&](state::ViewerSessions& s) { s[id] = std::move(session); });
    return Queues{std::move(in_rx), std::move(out_rx)};
  }
  // Removes the map's reference and nothing else. The receivers from add_session stay with the
  // test, which closes them itself to end the queues.
  void end_session(std::uint64_t id) {
    state_->sessions->with([&](state::ViewerSessions& s) { s.erase(id); });
  }

  // Returns without waiting, which the full-queue tests need to hold a command in flight.
  std::future<Call> dispatch(std::string command, std::string args) {
    return app::testing::dispatch_command(*dispatcher_, command, std::move(args), state_);
  }
  // Throws instead of using ASSERT_*, which needs a function returning void; GoogleTest reports
  // the exception as a failure of the test.
  Call call(std::string command, std::string args) {
    auto f = dispatch(std::move(command), std::move(args));
    if (f.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("no answer");
    return f.get();
  }
  // Takes what is queued now, oldest first, and stops at the first empty try_receive instead of
  // waiting for more.
  std::vector<InputEvent> drain(core::runtime::Receiver<InputEvent>& rx) {
    std::vector<InputEvent> out;
    while (auto ev = rx.try_receive()) out.push_back(std::move(*ev));
    return out;
  }

  // The records' memory of ids is process-wide; each test starts afresh.
  InputLog log_;
  core::runtime::Runtime rt_{2, 1};
  std::shared_ptr<state::AppState> state_ = state::AppState::create(app::testing::env_of({}));
  commands::Registry registry_;
  // Optional because it can be built only once the constructor body has filled the registry.
  std::optional<commands::Dispatcher> dispatcher_;
};

TEST_F(ViewerInput, EachCommandQueuesItsEventUnchanged) {
  auto q = add_session(1001);
  struct Case {
    const char* command;
    std::string args;
    InputEvent want;
  };
  // 255 and 4294967295 are the largest values of 8 and 32 bits and must pass. The scroll row sends
  // phase 4 and momentum 1 but expects zeros in the last two fields, so neither is taken from the
  // arguments.
  const Case cases[] = {
      {"input_pointer", R"({"id":1001,"x":1.5,"y":-0.2})", wire::PointerMotion{1.5, -0.2}},
      {"input_pointer", R"({"id":1001,"x":0,"y":1})", wire::PointerMotion{0, 1}},
      {"input_button", R"({"id":1001,"button":2,"down":true})", wire::PointerButton{2, true}},
      {"input_button", R"({"id":1001,"button":255,"down":false})", wire::PointerButton{255, false}},
      {"input_scroll", R"({"id":1001,"dx":-3.25,"dy":100,"phase":4,"momentum":1})", wire::Scroll{-3.25, 100, 0, 0}},
      {"input_key", R"({"id":1001,"code":4294967295,"down":true})", wire::Key{4294967295u, true}},
      {"input_key", R"({"id":1001,"code":30,"down":false})", wire::Key{30, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = call(c.command, c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
    // Draining on each round keeps one row's event from being counted for the next.
    const auto got = drain(q.input);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

// The rows are one past a byte, a negative code, a fractional code, a negative id and a missing y.
// Unlike an unusable character, these make the command itself fail.
TEST_F(ViewerInput, ArgumentsOutOfRangeAreRefusedAndQueueNothing) {
  auto q = add_session(1002);
  for (auto [command, args] : {std::pair{"input_button", R"({"id":1002,"button":256,"down":true})"},
                               std::pair{"input_key", R"({"id":1002,"code":-1,"down":true})"},
                               std::pair{"input_key", R"({"id":1002,"code":1.5,"down":true})"},
                               std::pair{"input_pointer", R"({"id":-4,"x":0,"y":0})"},
                               std::pair{"input_pointer", R"({"id":1002,"x":0})"}}) {
    SCOPED_TRACE(args);
    EXPECT_FALSE(call(command, args).ok);
  }
  // One look at the end is enough, since nothing drained the queue between the rows.
  EXPECT_TRUE(drain(q.input).empty());
}

TEST_F(ViewerInput, CharIsQueuedOnlyForExactlyOneScalar) {
  auto q = add_session(1003);
  struct Case {
    const char* ch;
    // No value means that nothing may be queued, although the command still answers ok with null.
    std::optional<char32_t> want;
  };
  const Case cases[] = {
      {"a", U'a'},
      {"\u00e9", U'\u00e9'},          // two bytes
      {"\U0001F600", U'\U0001F600'},  // outside the basic plane, four bytes
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"e\u0301", std::nullopt},  // e and a combining acute accent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    // to_text adds the quotes and escapes, which is why the literal before it ends at the colon.
    const auto r = call("input_char", R"({"id":1003,"ch":)" + core::json::to_text(std::string(c.ch)) + "}");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
    const auto got = drain(q.input);
    if (c.want) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], InputEvent(wire::Char{*c.want}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// The 300 motions must outnumber kInputQueueCapacity for anything to be dropped; a larger capacity
// needs a larger loop.
TEST_F(ViewerInput, PointerFloodFillsTheQueueAndTheRestIsDroppedAtOnce) {
  auto q = add_session(1004);
  std::vector<std::future<Call>> answers;
  for (int i = 0; i < 300; ++i) {
    answers.push_back(dispatch("input_pointer", R"({"id":1004,"x":)" + std::to_string(i) + R"(,"y":0})"));
  }
  // Nothing is drained until the answers are in, so a motion that waited for room would time out
  // here.
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(kWaitLimit), std::future_status::ready);
    const auto r = a.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
  }
  EXPECT_EQ(drain(q.input).size(), play::kInputQueueCapacity);
}

TEST_F(ViewerInput, KeyOnAFullQueueWaitsForRoomAndComesLast) {
  auto q = add_session(1005);
  // Waiting for each answer makes sure the queue is full before the key is sent.
  for (std::size_t i = 0; i < play::kInputQueueCapacity; ++i) {
    ASSERT_TRUE(call("input_pointer", R"({"id":1005,"x":0.5,"y":0.5})").ok);
  }
  auto key = dispatch("input_key", R"({"id":1005,"code":42,"down":false})");
  // A motion meanwhile answers at once and is lost.
  EXPECT_TRUE(call("input_pointer", R"({"id":1005,"x":0.9,"y":0.9})").ok);
  // A key that was dropped or answered early would be ready by now; the timeout shows that it is
  // still waiting.
  EXPECT_EQ(key.wait_for(100ms), std::future_status::timeout);
  // Taking one motion out frees the single place the key needs.
  ASSERT_TRUE(q.input.try_receive());
  ASSERT_EQ(key.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(key.get().ok);
  const auto rest = drain(q.input);
  // One motion left and the key came in, so the size is the capacity again. With the key last, the
  // 0.9 motion cannot have slipped in behind it.
  ASSERT_EQ(rest.size(), play::kInputQueueCapacity);
  EXPECT_EQ(rest.back(), InputEvent(wire::Key{42, false}));
}

TEST_F(ViewerInput, KeyWaitingForRoomIsDroppedWhenTheSessionEnds) {
  auto q = add_session(1006);
  for (std::size_t i = 0; i < play::kInputQueueCapacity; ++i) {
    ASSERT_TRUE(call("input_key", R"({"id":1006,"code":1,"down":true})").ok);
  }
  auto key = dispatch("input_key", R"({"id":1006,"code":2,"down":true})");
  EXPECT_EQ(key.wait_for(100ms), std::future_status::timeout);
  end_session(1006);
  // Closing the receiver is what releases the pending send, as no room is ever made in this test.
  q.input.close();
  ASSERT_EQ(key.wait_for(kWaitLimit), std::future_status::ready);
  // A key lost this way still answers ok; the caller is not told of the loss.
  EXPECT_TRUE(key.get().ok);
  // A closed queue answers at once too.
  EXPECT_TRUE(call("input_key", R"({"id":1006,"code":3,"down":true})").ok);
}

TEST_F(ViewerInput, UnknownSessionWarnsWithTheVariantNameOnly) {
  core::log::CaptureSink cap;
  const auto r = call("input_key", R"({"id":7,"code":31337,"down":true})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  ASSERT_EQ(cap.count(Level::Warn, kUtilTarget, kUnknownSessionInputLog), 1u) << cap.dump();
  EXPECT_TRUE(cap.contains(Level::Warn, kUtilTarget, kUnknownSessionInputLog, {{"id", "7"}, {"ev", "Key"}}));
  // Searches the whole capture and not just the warning, so the key code may not show up in
  // another record either.
  EXPECT_EQ(cap.dump().find("31337"), std::string::npos) << cap.dump();
  // Repeats for the same id within the interval stay quiet.
  EXPECT_TRUE(call("input_char", R"({"id":7,"ch":"x"})").ok);
  // The second event was a Char and the first a Key, so the quiet interval goes by id and not by
  // kind of event.
  EXPECT_EQ(cap.count(Level::Warn, kUtilTarget, kUnknownSessionInputLog), 1u);
}

TEST_F(ViewerInput, FirstInputOfEachSessionIsLoggedOnce) {
  auto q1 = add_session(1007);
  auto q2 = add_session(1008);
  core::log::CaptureSink cap;
  EXPECT_TRUE(call("input_char", R"({"id":1007,"ch":"p"})").ok);
  EXPECT_TRUE(call("input_key", R"({"id":1007,"code":25,"down":true})").ok);
  EXPECT_TRUE(call("input_pointer", R"({"id":1008,"x":0,"y":0})").ok);
  // Three inputs give two records: the key on 1007 follows a character on the same session and
  // adds none.
  EXPECT_EQ(cap.count(Level::Info, kUtilTarget, kFirstInputLog), 2u) << cap.dump();
  EXPECT_TRUE(cap.contains(Level::Info, kUtilTarget, kFirstInputLog, {{"id", "1007"}, {"ev", "Char"}}));
  EXPECT_TRUE(cap.contains(Level::Info, kUtilTarget, kFirstInputLog, {{"id", "1008"}, {"ev", "PointerMotion"}}));
  // Whatever was typed stays out of the log.
  EXPECT_EQ(cap.dump().find("'p'"), std::string::npos);
  // The quotes are part of the search because a bare p could turn up in ordinary log words.
  EXPECT_EQ(cap.dump().find("\"p\""), std::string::npos);
}

TEST(InputLogRecords, UnknownSessionWarningRepeatsAtMostEveryTenSecondsPerId) {
  platform::sim::ManualClock clock;
  InputLog log(clock);
  core::log::CaptureSink cap;
  const InputEvent key = wire::Key{30, true};
  // The last argument, false, stands for an event that found no session. The first call warns and
  // the second, at the same instant, stays quiet.
  log.forwarded(9, key, false);
  log.forwarded(9, key, false);
  log.forwarded(10, key, false);  // another id has its own allowance
  EXPECT_EQ(cap.count(Level::Warn, kUtilTarget, kUnknownSessionInputLog), 2u);
  clock.advance(9s);
  log.forwarded(9, key, false);
  EXPECT_EQ(cap.count(Level::Warn, kUtilTarget, kUnknownSessionInputLog), 2u);
  // 9 s and 1 s make exactly 10 s, so the end of the interval already allows a new warning. The
  // quiet call at 9 s must not have restarted the interval, or this one would be quiet too.
  clock.advance(1s);
  log.forwarded(9, key, false);
  EXPECT_EQ(cap.count(Level::Warn, kUtilTarget, kUnknownSessionInputLog), 3u);
}

TEST_F(ViewerInput, SessionByIdHandsOutTheDataQueueWhileTheSessionLives) {
  EXPECT_EQ(session_by_id(*state_, 4242).error(), i18n::tr(kSessionKey));
  auto q = add_session(1009);
  // The sender is kept past the end of the session on purpose: later sends through it must report
  // Closed, while a fresh look-up fails.
  auto tx = session_by_id(*state_, 1009);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(tx.value().try_send(wire::DataMsg{wire::Chat{"hi"}}), core::runtime::TrySend::Sent);
  ASSERT_TRUE(q.outgoing.try_receive());
  end_session(1009);
  q.outgoing.close();
  EXPECT_EQ(tx.value().try_send(wire::DataMsg{wire::Chat{"late"}}), core::runtime::TrySend::Closed);
  EXPECT_FALSE(session_by_id(*state_, 1009).ok());
}

}  // namespace
}  // namespace kestrune::app::viewer
