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
#include "support/hold_host.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace asio = boost::asio;
namespace log = core::log;
namespace runtime = core::runtime;
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::media;
using testing::RecordingInput;
using testing::rtp;
using Message = wire::Message;

struct Event {
  std::string name;
  std::string payload;
  MonoTime at{};
};

class HoldLoop : public ::testing::Test {
 protected:
  asio::io_context ctx;
  runtime::ManualClock clock;
  FakeHost* host = nullptr;
  std::shared_ptr<RecordingInput> renderer = std::make_shared<RecordingInput>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  runtime::Sender<wire::InputEvent> input_tx;
  runtime::Sender<wire::DataMsg> data_tx;
  runtime::Sender<stream_settings::StreamSettingsChange> settings_tx;
  runtime::Sender<WindowReply> query_tx;
  runtime::Receiver<RumbleEntry> rumble_rx;
  std::vector<Event> events;
  std::vector<std::uint64_t> ended_hooks;
  std::optional<MonoTime> finished_at;
  std::function<bool(std::uint64_t, const wire::InputEvent&)> filter;
  std::optional<std::string> env_hdr;

  void start(wire::StreamReq req = {}, bool nack = true) {
    auto link = std::make_unique<FakeHost>();
    host = link.get();
    host->clock = &clock;
    auto [itx, irx] = runtime::make_channel<wire::InputEvent>(kInputQueue);
    auto [dtx, drx] = runtime::make_channel<wire::DataMsg>(kDataQueue);
    auto [stx, srx] = runtime::make_channel<stream_settings::StreamSettingsChange>(kSettingsQueue);
    auto [qtx, qrx] = runtime::make_channel<WindowReply>(kWindowQueryQueue);
    auto [rtx, rrx] = runtime::make_channel<RumbleEntry>(kRumbleQueue);
    input_tx = std::move(itx);
    data_tx = std::move(dtx);
    settings_tx = std::move(stx);
    query_tx = std::move(qtx);
    rumble_rx = std::move(rrx);
    core::adapt::RateSettings rs;
    rs.width = 1920;
    rs.height = 1080;
    rs.fps = 60;
    rs.max_kbps = 20000;
    HoldContext hc{
        .stream = std::move(req),
        .controller = core::adapt::RateController(rs),
        .app = HoldApp{.emit = [this](std::string_view name,
                                      const core::json::Value& v) { events.push_back({std::string(name), v.to_text(), clock.now()}); },
                       .filter_key = filter,
                       .on_end = [this](std::uint64_t id) { ended_hooks.push_back(id); }},
        .host_key = "host",
        .client = std::move(link),
        .running = running,
        .input_rx = std::move(irx),
        .data_rx = std::move(drx),
        .settings_rx = std::move(srx),
        .renderer_stdin = renderer,
        .window_query_rx = std::move(qrx),
        .rumble_tx = std::move(rtx),
        .session_id = 7,
        .kbps_cap = 0,
        .nack = nack,
        .clock = &clock,
        .env = [this](std::string_view name) -> std::optional<std::string> {
          if (name == "KESTRUNE_HDR") return env_hdr;
          return std::nullopt;
        },
    };
    asio::co_spawn(ctx, run_hold(std::move(hc)), [this](std::exception_ptr e) {
      finished_at = clock.now();
      if (e) std::rethrow_exception(e);
    });
    settle();
  }

  void settle() {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) break;
    }
  }

  // Moves time on in small steps; the host answers pings after `pong_delay`
  // unless it is silent.
  void run_for(std::chrono::milliseconds total, std::optional<std::chrono::milliseconds> pong_delay = 30ms) {
    const auto step = 5ms;
    for (auto t = 0ms; t < total && !finished_at; t += step) {
      clock.advance(step);
      settle();
      if (pong_delay) host->answer_pings(*pong_delay);
      settle();
    }
  }

  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
};

TEST_F(HoldLoop, PongsKeepTheSessionUpAndEachRoundTripIsReported) {
  start();
  run_for(60s);
  EXPECT_FALSE(finished_at);
  EXPECT_EQ(count(kEndedEvent), 0u);
  // A ping every 350 to 650 ms, never two outstanding.
  EXPECT_GE(host->pings, 60000 / 650 - 1);
  EXPECT_LE(host->pings, 60000 / 350 + 1);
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
  EXPECT_EQ(host->byes, 1);
}

TEST_F(HoldLoop, ClearingRunningEndsTheTaskWithinTheFastTick) {
  start();
  run_for(1s);
  running->store(false);
  const MonoTime cleared = clock.now();
  run_for(100ms);
  ASSERT_TRUE(finished_at);
  EXPECT_LE(*finished_at - cleared, 20ms);
  EXPECT_EQ(count(kEndedEvent), 1u);
  EXPECT_EQ(host->byes, 1);
  // The queues' receiving ends are closed.
  EXPECT_TRUE(input_tx.is_closed());
  EXPECT_TRUE(data_tx.is_closed());
}

TEST_F(HoldLoop, ALateDuplicatePongChangesNothing) {
  start();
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
  host->fail_ping = true;
  run_for(1s);
  ASSERT_TRUE(finished_at);
  EXPECT_EQ(*finished_at - t0, 500ms);  // the first ping
  EXPECT_EQ(count(kEndedEvent), 1u);
  EXPECT_EQ(host->byes, 1);
}

TEST_F(HoldLoop, ByeFromTheHostOrTheEndOfItsPayloadsEndsTheSession) {
  for (int how = 0; how < 2; ++how) {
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
  EXPECT_EQ(r1rx.try_receive(), std::vector<wire::WindowInfo>{});
  EXPECT_FALSE(r2rx.try_receive());
  const std::vector<wire::WindowInfo> list{{.hwnd = 42, .title = "Editor"}};
  host->send(Message{Message::Windows{list}});
  settle();
  EXPECT_EQ(r2rx.try_receive(), list);
  // A third gets no answer: empty after 3 s.
  ASSERT_EQ(query_tx.try_send(std::move(r3tx)), runtime::TrySend::Sent);
  settle();
  run_for(2990ms);
  EXPECT_FALSE(r3rx.try_receive());
  run_for(15ms);
  EXPECT_EQ(r3rx.try_receive(), std::vector<wire::WindowInfo>{});
  std::size_t queries = 0;
  for (const auto& m : host->messages) queries += m.is<Message::QueryWindows>();
  EXPECT_EQ(queries, 3u);
  // A Windows message while nothing waits is dropped.
  host->send(Message{Message::Windows{list}});
  settle();
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldLoop, AQueryThatCannotBeSentIsAnsweredEmptyAtOnce) {
  start();
  host->fail_messages = true;
  auto [tx, rx] = runtime::make_oneshot<std::vector<wire::WindowInfo>>();
  ASSERT_EQ(query_tx.try_send(std::move(tx)), runtime::TrySend::Sent);
  settle();
  EXPECT_EQ(rx.try_receive(), std::vector<wire::WindowInfo>{});
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldLoop, InputPassesTheKeyFilterAndAFailedSendEnds) {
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
  EXPECT_EQ(host->data.size(), 1u);
  // Closing the data queue stops only its polling.
  data_tx.close();
  run_for(1s);
  EXPECT_FALSE(finished_at);
}

TEST_F(HoldLoop, ClosingTheInputQueueEndsTheSession) {
  start();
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
  for (const auto& c : {Case{false, 1, 0}, Case{true, 0, 1}}) {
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
    running->store(true);
  }
}

TEST_F(HoldLoop, MediaDoesNotCountAsAMessageFromTheHost) {
  wire::StreamReq req;
  req.media_over_session = true;
  req.port = 9;
  const MonoTime t0 = clock.now();
  start(req);
  std::uint16_t seq = 0;
  for (int i = 0; i < 400 && !finished_at; ++i) {
    host->send(media(1, rtp(seq++, 1)));
    run_for(20ms, std::nullopt);
  }
  ASSERT_TRUE(finished_at);
  EXPECT_GT(*finished_at - t0, 5s);
  EXPECT_LE(*finished_at - t0, 7s + 20ms);
}

}  // namespace
}  // namespace kestrune::app::play::hold
