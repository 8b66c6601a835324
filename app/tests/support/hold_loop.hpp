/*
 * Drives run_hold by polling one io_context by hand, so the task advances when start, settle or
 * run_for polls and not by itself. A test first sets the configuration fields, then calls start,
 * which builds the channels, hands the task its ends and keeps the opposite ones. After that the
 * test sends into the queues or scripts the fake host, moves the clock with run_for and reads
 * events, ended_hooks and finished_at. Host, task and recorded events share one manual clock, so
 * their times can be compared directly.
 */
#pragma once
// The hold task run on a manual clock against the stand-in host: the queues
// the application would hold, the events and hooks recorded, and time moved
// on in small steps.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/play/hold/hold.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "support/hold_host.hpp"

namespace kestrune::app::play::hold::testing {

struct Event {
  std::string name;
  std::string payload;
  core::runtime::MonoTime at{};
};

inline core::adapt::RateSettings default_rate_settings() {
  core::adapt::RateSettings rs;
  rs.width = 1920;
  rs.height = 1080;
  rs.fps = 60;
  rs.max_kbps = 20000;
  return rs;
}

// The task owns its link and drops it when it ends; the fixture still reads
// the fake host afterwards, so the task gets a forwarder to a shared one.
class SharedHostLink : public HostLink {
 public:
  explicit SharedHostLink(std::shared_ptr<FakeHost> host) : host_(std::move(host)) {}
  boost::asio::awaitable<SendResult> send_message(core::service::wire::Message msg) override {
    return host_->send_message(std::move(msg));
  }
  boost::asio::awaitable<SendResult> send_data(const core::service::wire::DataMsg& msg) override {
    return host_->send_data(msg);
  }
  boost::asio::awaitable<SendResult> ping() override { return host_->ping(); }
  boost::asio::awaitable<SendResult> request_stream(const core::service::wire::StreamReq& req) override {
    return host_->request_stream(req);
  }
  boost::asio::awaitable<SendResult> bye() override { return host_->bye(); }
  boost::asio::awaitable<std::optional<Bytes>> recv() override { return host_->recv(); }
  std::optional<Bytes> try_recv() override { return host_->try_recv(); }

 private:
  std::shared_ptr<FakeHost> host_;
};

class HoldLoop : public ::testing::Test {
 protected:
  boost::asio::io_context ctx;
  core::runtime::ManualClock clock;
  std::shared_ptr<FakeHost> host_owned;
  FakeHost* host = nullptr;
  std::shared_ptr<RecordingInput> renderer = std::make_shared<RecordingInput>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  core::runtime::Sender<wire::InputEvent> input_tx;
  core::runtime::Sender<wire::DataMsg> data_tx;
  core::runtime::Sender<stream_settings::StreamSettingsChange> settings_tx;
  core::runtime::Sender<WindowReply> query_tx;
  core::runtime::Receiver<RumbleEntry> rumble_rx;
  // Read once, when start makes the rumble channel; a test that wants a smaller queue sets it
  // before that.
  std::size_t rumble_capacity = kRumbleQueue;
  std::vector<Event> events;
  // Finishing jobs of received files emit from the blocking pool.
  mutable std::mutex events_mu;
  std::vector<std::uint64_t> ended_hooks;
  // Empty while the task runs. The completion handler sets it, and run_for stops early once it
  // holds a time.
  std::optional<core::runtime::MonoTime> finished_at;
  // Copied into the task's hooks by start, so assigning it later has no effect on a running task.
  std::function<bool(std::uint64_t, const wire::InputEvent&)> filter;
  // The environment the task sees, by name.
  std::map<std::string, std::string, std::less<>> env_vars;
  core::adapt::RateSettings rate_settings = default_rate_settings();
  std::shared_ptr<std::atomic<bool>> key_wanted = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t kbps_cap = 0;
  HoldApp hooks;  // emit and on_end are the fixture's own
  // The host's files: the task gets the data queue's sender (so it
  // acknowledges them) and spools them here.
  bool give_data_tx = false;
  files::SpoolSetup spool;

  // The configuration fields must be set before this call, since most are copied or moved into the
  // context here. The shared flags `running` and `key_wanted` stay connected to the task and can
  // still be changed afterwards.
  void start(wire::StreamReq req = {}, bool nack = true) {
    host_owned = std::make_shared<FakeHost>();
    host = host_owned.get();
    auto link = std::make_unique<SharedHostLink>(host_owned);
    host->clock = &clock;
    auto [itx, irx] = core::runtime::make_channel<wire::InputEvent>(kInputQueue);
    auto [dtx, drx] = core::runtime::make_channel<wire::DataMsg>(kDataQueue);
    auto [stx, srx] = core::runtime::make_channel<stream_settings::StreamSettingsChange>(kSettingsQueue);
    auto [qtx, qrx] = core::runtime::make_channel<WindowReply>(kWindowQueryQueue);
    // This queue runs the other way: the task gets the sender and the fixture keeps the receiver.
    auto [rtx, rrx] = core::runtime::make_channel<RumbleEntry>(rumble_capacity);
    input_tx = std::move(itx);
    data_tx = std::move(dtx);
    settings_tx = std::move(stx);
    query_tx = std::move(qtx);
    rumble_rx = std::move(rrx);
    // Starts from the test's hooks, then replaces emit, filter_key and on_end, so values a test
    // puts in those three members of `hooks` are lost.
    HoldApp app = hooks;
    app.emit = [this](std::string_view name, const core::json::Value& v) {
      std::scoped_lock lock(events_mu);
      events.push_back({std::string(name), v.to_text(), clock.now()});
    };
    app.filter_key = filter;
    app.on_end = [this](std::uint64_t id) { ended_hooks.push_back(id); };
    HoldContext hc{
        .stream = std::move(req),
        .controller = core::adapt::RateController(rate_settings),
        .app = std::move(app),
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
        .kbps_cap = kbps_cap,
        .nack = nack,
        .clock = &clock,
        .env = [this](std::string_view name) -> std::optional<std::string> {
          // Looked up at each call, so a change to env_vars after start is seen the next time the
          // task asks.
          auto it = env_vars.find(name);
          if (it == env_vars.end()) return std::nullopt;
          return it->second;
        },
        .key_wanted = key_wanted,
    };
    if (give_data_tx) hc.data_tx = data_tx;
    hc.spool = spool;
    boost::asio::co_spawn(ctx, run_hold(std::move(hc)), [this](std::exception_ptr e) {
      // The time is stored before the rethrow, so finished_at is set even when the task fails. The
      // exception then leaves through ctx.poll() and so through settle, which makes it surface in
      // the test.
      finished_at = clock.now();
      if (e) std::rethrow_exception(e);
    });
    // Takes the task to its first real wait before start returns.
    settle();
  }

  // Polls until a pass runs no handler, because one handler may make others ready. The restart is
  // needed each time: a context that ran out of work is stopped, and poll would then return 0 at
  // once.
  void settle() {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) break;
    }
  }

  // Moves time on in small steps; the host answers pings after `pong_delay`
  // unless it is silent.
  void run_for(std::chrono::milliseconds total,
               std::optional<std::chrono::milliseconds> pong_delay = std::chrono::milliseconds(30)) {
    const auto step = std::chrono::milliseconds(5);
    // Time moves in whole steps, so a total that is no multiple of 5 ms is rounded up: 12 ms runs
    // at t = 0, 5 and 10 and advances the clock by 15 ms.
    for (auto t = std::chrono::milliseconds(0); t < total && !finished_at; t += step) {
      clock.advance(step);
      settle();
      if (pong_delay) host->answer_pings(*pong_delay);
      // Lets the task take in the pongs just queued before the clock moves again.
      settle();
    }
  }

  std::size_t count(std::string_view name) const {
    std::scoped_lock lock(events_mu);
    std::size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::scoped_lock lock(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
};

}  // namespace kestrune::app::play::hold::testing
