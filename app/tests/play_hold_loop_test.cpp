// The hold task's loop against a stand-in host on a manual clock:
// keepalive, silence, stop, round trips, window queries, input and data.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/play/hold/hold.hpp"
#include "app/play/hold/media.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/hold_loop.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace asio = boost::asio;
namespace log = core::log;
namespace runtime = core::runtime;
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::HoldLoop;
using testing::media;
using testing::RecordingInput;
using testing::rtp;
using Message = wire::Message;

TEST_F(HoldLoop, PongsKeepTheSessionUpAndEachRoundTripIsReported) {
  start();
  run_for(60s);
  EXPECT_FALSE(finished_at);
  EXPECT_EQ(count(kEndedEvent), 0u);
  // A ping every 350 to 650 ms, never two outstanding.
  EXPECT_GE(host->pings, 60000 / 650 - 1);
  // In whole numbers the bounds are 92 - 1 = 91 and 171 + 1 = 172 pings in 60 s, with one spare on
  // each side for the ends of the run.
  EXPECT_LE(host->pings, 60000 / 350 + 1);
  // The last ping may still be waiting for its answer when the run stops, hence one less.
  ASSERT_GE(count(kRttEvent), static_cast<std::size_t>(host->pings - 1));
  EXPECT_EQ(events.front().name, kRttEvent);
  EXPECT_EQ(events.front().payload, R"({"id":7,"rtt":30.0})");
  const auto writes = renderer->writes();
  ASSERT_FALSE(writes.empty());
  // srtt 30: expire 121 ms, so the first budget is 141 ms.
  EXPECT_EQ(writes.front(), "rtt 30.0\nmaxdelay 141000\n");
  EXPECT_EQ(renderer->count_of("maxdelay "), 1u);  // it never moved again
  EXPECT_EQ(host->byes, 0);
}

TEST_F(HoldLoop, SilenceEndsTheSessionBetweenFiveAndSevenSeconds) {
  start();
  run_for(3s);
  ASSERT_FALSE(finished_at);
  // The host falls silent: its last Pong was the last round trip.
  run_for(10s, std::nullopt);
  MonoTime silent_from{};
  // Each match overwrites the one before, which leaves the time of the last round trip.
  for (const auto& e : events)
    if (e.name == kRttEvent) silent_from = e.at;
  ASSERT_TRUE(finished_at);
  const auto silent = *finished_at - silent_from;
  EXPECT_GT(silent, 5s);
  EXPECT_LE(silent, 7s + 5ms);
  ASSERT_EQ(events.back().name, kEndedEvent);
  EXPECT_EQ(events.back().payload, "7");
  EXPECT_EQ(count(kEndedEvent), 1u);
  EXPECT_EQ(ended_hooks, std::vector<std::uint64_t>{7});
  // Bye is sent even to a host that no longer answers.
  EXPECT_EQ(host->byes, 1);
}

TEST_F(HoldLoop, ClearingRunningEndsTheTaskWithinTheFastTick) {
  start();
  run_for(1s);
  running->store(false);
  const MonoTime cleared = clock.now();
  run_for(100ms);
  ASSERT_TRUE(finished_at);
  // The flag is read on the fast tick, so the end comes at most one 20 ms tick after it is
  // cleared.
  EXPECT_LE(*finished_at - cleared, 20ms);
  EXPECT_EQ(count(kEndedEvent), 1u);
  EXPECT_EQ(host->byes, 1);
  // The queues' receiving ends are closed.
  EXPECT_TRUE(input_tx.is_closed());
  EXPECT_TRUE(data_tx.is_closed());
}

TEST_F(HoldLoop, ALateDuplicatePongChangesNothing) {
  start();
  // The first ping goes at 500 ms and its answer takes 30 ms; the next ping is at least 350 ms
  // after the first. At 600 ms there has been one round trip and no ping is outstanding, so the
  // extra Pong has nothing to match.
  run_for(600ms);
  ASSERT_EQ(count(kRttEvent), 1u);
  const auto writes = renderer->writes().size();
  host->send(Message{Message::Pong{}});
  settle();
  EXPECT_EQ(count(kRttEvent), 1u);
  EXPECT_EQ(renderer->writes().size(), writes);
}

TEST_F(HoldLoop, AFailedPingEndsTheSession) {
  const MonoTime t0 = clock.now();
  start();
  // Set after start() but before the clock moves, so the very first ping fails. The session ends
  // at that moment instead of waiting for the 5 s of silence.
  host->fail_ping = true;
  run_for(1s);
  ASSERT_TRUE(finished_at);
  EXPECT_EQ(*finished_at - t0, 500ms);  // the first ping
  EXPECT_EQ(count(kEndedEvent), 1u);
  EXPECT_EQ(host->byes, 1);
}

TEST_F(HoldLoop, ByeFromTheHostOrTheEndOfItsPayloadsEndsTheSession) {
  for (int how = 0; how < 2; ++how) {
    // Both are left over from the round before. running needs no reset here, because the end comes
    // from the host and not from the flag.
    finished_at.reset();
    events.clear();
    start();
    run_for(100ms);
    if (how == 0)
      host->send(Message{Message::Bye{}});
    else
      host->close();
    settle();
    ASSERT_TRUE(finished_at) << how;
    EXPECT_EQ(count(kEndedEvent), 1u) << how;
    EXPECT_EQ(host->byes, 1) << how;
  }
}

TEST_F(HoldLoop, TwoWindowQueriesInARowAnswerTheFirstEmpty) {
  start();
  auto [r1tx, r1rx] = runtime::make_oneshot<std::vector<wire::WindowInfo>>();
  auto [r2tx, r2rx] = runtime::make_oneshot<std::vector<wire::WindowInfo>>();
  auto [r3tx, r3rx] = runtime::make_oneshot<std::vector<wire::WindowInfo>>();
  ASSERT_EQ(query_tx.try_send(std::move(r1tx)), runtime::TrySend::Sent);
  settle();
  ASSERT_EQ(query_tx.try_send(std::move(r2tx)), runtime::TrySend::Sent);
  settle();
  // The second query takes the place of the first, whose asker gets an empty list right away
  // instead of waiting for an answer that now belongs to the second.
  EXPECT_EQ(r1rx.try_receive(), std::vector<wire::WindowInfo>{});
  EXPECT_FALSE(r2rx.try_receive());
  const std::vector<wire::WindowInfo> list{{.hwnd = 42, .title = "Editor"}};
  host->send(Message{Message::Windows{list}});
  settle();
  EXPECT_EQ(r2rx.try_receive(), list);
  // A third gets no answer: empty after 3 s.
  ASSERT_EQ(query_tx.try_send(std::move(r3tx)), runtime::TrySend::Sent);
  settle();
  // 2990 ms is just short of the 3 s limit, and the next 15 ms bring it to 3005 ms, just past it.
  run_for(2990ms);
  EXPECT_FALSE(r3rx.try_receive());
  run_for(15ms);
  EXPECT_EQ(r3rx.try_receive(), std::vector<wire::WindowInfo>{});
  std::size_t queries = 0;
  for (const auto& m : host->messages) queries += m.is<Message::QueryWindows>();
  // The replaced query and the unanswered one were sent to the host too.
  EXPECT_EQ(queries, 3u);
  // A Windows message while nothing waits is dropped.
  host->send(Message{Message::Windows{list}});
  settle();
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldLoop, AQueryThatCannotBeSentIsAnsweredEmptyAtOnce) {
  start();
  // A failed send of a query costs just that query; the same failure on an input event ends the
  // session, as the next test shows.
  host->fail_messages = true;
  auto [tx, rx] = runtime::make_oneshot<std::vector<wire::WindowInfo>>();
  ASSERT_EQ(query_tx.try_send(std::move(tx)), runtime::TrySend::Sent);
  settle();
  EXPECT_EQ(rx.try_receive(), std::vector<wire::WindowInfo>{});
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldLoop, InputPassesTheKeyFilterAndAFailedSendEnds) {
  // Turns away key code 46 for session 7 and lets through other sessions, other keys and events
  // that are not keys.
  filter = [](std::uint64_t id, const wire::InputEvent& e) {
    const auto* k = std::get_if<wire::Key>(&e);
    return id != 7 || !k || k->code != 46;
  };
  start();
  ASSERT_EQ(input_tx.try_send(wire::InputEvent{wire::Key{30, true}}), runtime::TrySend::Sent);
  ASSERT_EQ(input_tx.try_send(wire::InputEvent{wire::Key{46, true}}), runtime::TrySend::Sent);
  ASSERT_EQ(input_tx.try_send(wire::InputEvent{wire::Key{31, true}}), runtime::TrySend::Sent);
  settle();
  std::vector<std::uint32_t> codes;
  for (const auto& m : host->messages)
    if (const auto* in = std::get_if<Message::Input>(&m.value)) codes.push_back(std::get<wire::Key>(in->event).code);
  // The blocked key leaves no gap or marker, and the others keep their order.
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{30, 31}));
  host->fail_messages = true;
  ASSERT_EQ(input_tx.try_send(wire::InputEvent{wire::Key{32, true}}), runtime::TrySend::Sent);
  settle();
  ASSERT_TRUE(finished_at);
  EXPECT_EQ(host->byes, 1);
}

TEST_F(HoldLoop, AFailedDataSendIsLoggedAndTheSessionGoesOn) {
  log::CaptureSink cap;
  start();
  host->fail_data = true;
  ASSERT_EQ(data_tx.try_send(wire::DataMsg{wire::Chat{"hi"}}), runtime::TrySend::Sent);
  settle();
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, kSideChannelFailed, {{"e", "data path down"}}));
  host->fail_data = false;
  ASSERT_EQ(data_tx.try_send(wire::DataMsg{wire::Chat{"again"}}), runtime::TrySend::Sent);
  settle();
  // The message that failed is not tried again once the path works; only the later one is on
  // record.
  EXPECT_EQ(host->data.size(), 1u);
  // Closing the data queue stops only its polling.
  data_tx.close();
  run_for(1s);
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldLoop, ClosingTheInputQueueEndsTheSession) {
  start();
  // Unlike the data queue, whose closing the session survives, a closed input queue ends it.
  input_tx.close();
  settle();
  ASSERT_TRUE(finished_at);
  EXPECT_EQ(host->byes, 1);
}

TEST_F(HoldLoop, WithoutMediaOverTheSessionNoForwardSocketIsBound) {
  struct Case {
    bool mos;
    std::size_t warnings, infos;
  };
  // Three packets are sent in each case, yet one line is logged: a warning when there is no
  // socket, or a note of the first packet forwarded.
  for (const auto& c : {Case{false, 1, 0}, Case{true, 0, 1}}) {
    // Made anew in each round, so the counts start from zero.
    log::CaptureSink cap;
    finished_at.reset();
    wire::StreamReq req;
    req.media_over_session = c.mos;
    req.port = 9;  // the discard port: nobody listens there
    req.audio_port = 9;
    start(req);
    for (std::uint16_t s = 0; s < 3; ++s) host->send(media(1, rtp(s, 1)));
    settle();
    EXPECT_EQ(cap.count(log::Level::Warn, kTarget, kNoForwardSocket), c.warnings) << c.mos;
    EXPECT_EQ(cap.count(log::Level::Info, kTarget, kFirstForwarded), c.infos) << c.mos;
    if (c.mos) {
      EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kFirstForwarded, {{"dest", "127.0.0.1:9"}}));
    }
    running->store(false);
    run_for(50ms);
    ASSERT_TRUE(finished_at);
    // The flag was cleared to end this round's task and must be true again before the next
    // start().
    running->store(true);
  }
}

// Media prove the host alive as well as pongs do: a stream whose round trips
// are all lost stays up; a host that stops sending everything is still ended
// between 5 and 7 s after the last payload.
TEST_F(HoldLoop, MediaKeepTheSessionUpAndAHostThatStopsEverythingIsEnded) {
  wire::StreamReq req;
  req.media_over_session = true;
  req.port = 9;
  start(req);
  std::uint16_t seq = 0;
  // 20 s of media, every ping unanswered.
  for (int i = 0; i < 1000 && !finished_at; ++i) {
    host->send(media(1, rtp(seq++, 1)));
    run_for(20ms, std::nullopt);
  }
  ASSERT_FALSE(finished_at);
  EXPECT_EQ(count(kRttEvent), 0u);
  // The pings kept their schedule: one each time the outstanding one is more than 1 s old.
  EXPECT_GE(host->pings, 12);
  // Audio alone counts too.
  for (int i = 0; i < 400 && !finished_at; ++i) {
    host->send(media(2, rtp(seq++, 1)));
    run_for(20ms, std::nullopt);
  }
  ASSERT_FALSE(finished_at);
  const MonoTime last_payload = clock.now();
  run_for(10s, std::nullopt);
  ASSERT_TRUE(finished_at);
  EXPECT_GT(*finished_at - last_payload, 5s);
  EXPECT_LE(*finished_at - last_payload, 7s + 5ms);
  EXPECT_EQ(count(kEndedEvent), 1u);
  EXPECT_EQ(host->byes, 1);
}

}  // namespace
}  // namespace kestrune::app::play::hold
