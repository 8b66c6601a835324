// The host serve loop and the end of a session over a real session pair:
// two nodes on 127.0.0.1 with a real handshake, the viewer's side driven by
// each test, the serve loop's time on a manual clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host/serve.hpp"
#include "app/host/session_end.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/send.hpp"
#include "app/tests/support/node_tasks.hpp"

namespace kestrune::app::host {
namespace {

namespace asio = boost::asio;
using core::connection::Node;
using core::connection::Session;
using core::connection::SocketAddress;
using wire::Message;
using namespace std::chrono_literals;

// The tests drive a host serve loop from the viewer's end of a live session and check its replies,
// callbacks, logs and reason for ending. prepare() builds the loop's inputs and keeps the sending
// ends of its queues; start() moves those inputs into a task that runs serve_session and then
// end_session. Callbacks running in that task write into the shared Seen under its mutex, while
// the test thread reads from there or from the viewer's session. Time moves only through clock_,
// so a test lets the loop settle with park() before it advances the clock.
constexpr auto kWaitLimit = 10s;


// What the callbacks, the input port and the stream steps saw.
struct Seen {
  // Guards the fields below: the serve task writes them while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  // A frame is stored without its leading byte, so {5, 7} arrives as {7}; the end of the camera is
  // stored as nullopt.
  std::vector<std::optional<Bytes>> camera;
  std::vector<wire::ClientStats> stats;
  std::vector<std::string> chat;
  std::vector<std::vector<std::uint16_t>> nacks;
  std::vector<wire::InputEvent> input;
  int control_checks = 0;
  std::vector<std::pair<wire::StreamReq, std::optional<SocketAddress>>> starts;
  std::vector<wire::StreamReq> targets;
  std::vector<std::string> events;

  // Changes the fields under the lock and notifies after releasing it, so a woken waiter does not
  // run straight into a held mutex.
  template <class F>
  void update(F f) {
    {
      std::scoped_lock lock(mu);
      f();
    }
    cv.notify_all();
  }
  // The predicate runs with mu held, so it must read the fields directly; locking mu again or
  // calling update() from it would deadlock. On timeout the result is the predicate's last value,
  // so callers assert on it.
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitLimit, pred);
  }
};

struct RecordingInput : HostInputPort {
  explicit RecordingInput(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  void handle(const wire::InputEvent& e) override { seen->update([&] { seen->input.push_back(e); }); }
  void check_control() override { seen->update([&] { ++seen->control_checks; }); }
  std::shared_ptr<Seen> seen;
};

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() : relay_(io_) {
    relay_.open(asio::ip::udp::v4());
    // Port 0 lets the system pick a free port. This must come before the bind() calls, which read
    // the chosen number from the socket.
    relay_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    host_node_ = bind(1);
    viewer_node_ = bind(2);
    auto session = run(viewer_node_->connect_direct(host_node_->local_addr(), std::nullopt, false));
    // The constructor throws because gtest's ASSERT macros return from the enclosing function and
    // cannot be used in a constructor.
    if (!session) throw std::runtime_error(core::connection::connect_error_text(session.error()));
    viewer_.emplace(std::move(session).value());
    // Taken once the viewer's connect has succeeded, so the two optionals end up holding the two
    // ends of the same session.
    auto incoming = run(host_node_->next_incoming());
    if (!incoming) throw std::runtime_error("no incoming session");
    host_.emplace(std::move(*incoming));
  }
  // Stops the runtime while the members still exist. They are destroyed in reverse order, so
  // host_, which the serve task refers to, would otherwise go before rt_.
  ~ServeTest() override { rt_.shutdown(); }

  std::shared_ptr<core::connection::Node> bind(std::uint8_t seed) {
    return app::testing::bind_seeded_node("serve-test", seed, relay_.local_endpoint().port(), rt_);
  }

  template <class T>
  std::future<std::optional<T>> launch(asio::awaitable<T> task) {
    return app::testing::launch_on(rt_, std::move(task));
  }
  // Blocks the calling thread until a task on rt_ has finished, so it belongs on the test thread;
  // called from inside a runtime task it would hold up a worker.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = launch(std::move(task));
    return app::testing::finish_within(f, kWaitLimit);
  }

  // The loop's parts; a test changes what it needs before start().
  void prepare() {
    auto [out_tx, out_rx] = core::runtime::make_channel<wire::DataMsg>(kOutboundQueueCapacity);
    auto [re_tx, re_rx] = core::runtime::make_channel<wire::StreamReq>(kRestreamQueueCapacity);
    auto [br_tx, br_rx] = core::runtime::make_channel<Bytes>(kBrowserQueueCapacity);
    auto [kick_tx, kick_rx] = core::runtime::make_oneshot<Kick>();
    // The test keeps the sending ends, and the receiving ends go to the handlers below. For the
    // restream and browser queues these members end up as the sole senders, so resetting one
    // closes its queue.
    outbound_ = out_tx;
    restream_ = re_tx;
    browser_ = br_tx;
    // Firing kSid in this table completes the receiver given to the loop in in_.kick.
    kicks_->insert(kSid, KickEntry{"viewer", std::move(kick_tx)});
    in_.session = &*host_;
    in_.sid = kSid;
    // No entry for kSid is inserted here. Without one the loop sends no policy messages, so most
    // tests can read replies directly; a test that wants policies inserts the entry itself before
    // start().
    in_.registry = registry_;
    in_.policy_changed = std::make_shared<core::runtime::Notify>();
    in_.outbound = out_tx;
    in_.input = std::make_shared<RecordingInput>(seen_);
    in_.kick = std::move(kick_rx);
    in_.clock = &clock_;
    in_.stream.start_stream = [this](wire::StreamReq req,
                                     std::optional<SocketAddress> addr) -> asio::awaitable<void> {
      // Recorded before the sleep, so a test can see that the handler has been entered while it is
      // still suspended on the clock. With start_takes_ at zero no timer is added.
      seen_->update([&] { seen_->starts.emplace_back(req, addr); });
      if (start_takes_.count() > 0) co_await clock_.sleep_for(start_takes_);
    };
    in_.stream.set_stream_target = [this](std::uint64_t, const wire::StreamReq& req) {
      seen_->update([&] { seen_->targets.push_back(req); });
    };
    auto& h = in_.handlers;
    h.camera = [this](std::optional<Bytes> b) { seen_->update([&] { seen_->camera.push_back(std::move(b)); }); };
    h.stats = [this](wire::ClientStats s) { seen_->update([&] { seen_->stats.push_back(std::move(s)); }); };
    h.chat = [this](std::string s) { seen_->update([&] { seen_->chat.push_back(std::move(s)); }); };
    h.media_nack = [this](std::vector<std::uint16_t> n) { seen_->update([&] { seen_->nacks.push_back(std::move(n)); }); };
    // Fixed answers, which the query test compares with what the viewer receives.
    h.stream_caps = [] { return wire::StreamCaps{.codecs = {"h264"}}; };
    h.windows = [] { return std::vector<wire::WindowInfo>{{.hwnd = 9, .title = "w"}}; };
    h.outbound = std::move(out_rx);
    h.restream = std::move(re_rx);
    h.browser = std::move(br_rx);
  }

  // Serves, then ends the session as the connection task does.
  void start() {
    auto hs = std::make_unique<HostSession>();
    SessionCleanupParts parts;
    parts.peer = "viewer";
    parts.sid = kSid;
    parts.kicks = kicks_;
    parts.registry = registry_;
    parts.emit = events();
    hs->cleanup = std::make_unique<SessionCleanup>(std::move(parts));
    hs->pending_event = pending_event_;
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine's frame. Captures would dangle once the lambda object is gone, while the task is
    // still running.
    auto task = [](ServeInputs in, Session& s, std::unique_ptr<HostSession> hs,
                   EventEmitter emit) -> asio::awaitable<ServeEnd> {
      const ServeEnd end = co_await serve_session(std::move(in));
      // Runs before the result is returned, so when ended() gives a reason the clean-up is
      // complete and the tables and events can be checked without further waiting.
      co_await end_session(end, s, std::move(hs), std::move(emit));
      co_return end;
    };
    // in_ is moved out here, so changes a test makes to it after start() no longer reach the loop.
    served_ = launch(task(std::move(in_), *host_, std::move(hs), events()));
    park();
  }

  EventEmitter events() {
    // Holds seen_ by shared pointer rather than through the fixture. An event is stored as its
    // name, a space and the payload's JSON text.
    return [seen = seen_](std::string_view name, const core::json::Value& payload) {
      seen->update([&] { seen->events.push_back(std::string(name) + " " + payload.to_text()); });
    };
  }

  // Bounded wait until the loop is parked with `timers` timers on the clock.
  void park(std::size_t timers = 2) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    // Polls in real time, because the manual clock does not move by itself.
    while (clock_.pending_timers() != timers && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    // A failure here returns from park() alone; the calling test goes on running.
    ASSERT_EQ(clock_.pending_timers(), timers);
  }

  // get() uses up the future, so a test may call this once and must not call still_serving()
  // afterwards.
  ServeEnd ended() {
    if (served_.wait_for(kWaitLimit) != std::future_status::ready) throw std::runtime_error("the loop did not end");
    return *served_.get();
  }
  bool still_serving() { return served_.wait_for(0s) != std::future_status::ready; }

  // Completion says nothing about the host having handled the message; sync() or a reply is needed
  // for that.
  void send(Message m) { ASSERT_TRUE(run(core::service::send_message(*viewer_, std::move(m)))); }
  void send_raw(Bytes b) { ASSERT_TRUE(run(viewer_->send_message(std::move(b)))); }
  // Takes the next message in order, whatever it is, so a queued policy message comes out before a
  // later reply.
  Message next() {
    auto got = run(viewer_->recv());
    if (!got) throw std::runtime_error("the viewer's session closed");
    auto m = Message::decode(*got);
    if (!m) throw std::runtime_error("not a message");
    return std::move(m).value();
  }
  // A Ping answered: everything sent before it was handled.
  void sync() {
    // The viewer must have no unread messages at this point, or next() would return one of them
    // instead of the Pong.
    send(Message{Message::Ping{}});
    EXPECT_TRUE(next().is<Message::Pong>());
    park();
  }
  // After the loop ended: the host's next message is a marker, so nothing came before it.
  void expect_nothing_sent() {
    // Uses the host's end of the session directly, which is why the loop has to be over first. A
    // Bye sent earlier would come out of next() ahead of the marker and fail the check.
    ASSERT_TRUE(run(core::service::send_message(*host_, Message{Message::Denied{}})));
    EXPECT_TRUE(next().is<Message::Denied>());
  }

  static constexpr std::uint64_t kSid = 77;
  // Declared first: timers and tasks refer to it until the runtime is gone.
  core::runtime::ManualClock clock_;
  core::runtime::Runtime rt_{3, 2};
  asio::io_context io_;
  asio::ip::udp::socket relay_;
  std::shared_ptr<Node> host_node_;
  std::shared_ptr<Node> viewer_node_;
  std::optional<Session> viewer_;
  std::optional<Session> host_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<SessionRegistry> registry_ = std::make_shared<SessionRegistry>();
  std::shared_ptr<KickTable> kicks_ = std::make_shared<KickTable>();
  ServeInputs in_;
  OutboundSender outbound_;
  RestreamSender restream_;
  BrowserSender browser_;
  // Read when the start handler runs, so it may also be set after prepare().
  std::chrono::nanoseconds start_takes_{0};
  // Copied into the host session by start(), so it has to be set before that.
  std::optional<SessionEvent> pending_event_;
  std::future<std::optional<ServeEnd>> served_;
};

TEST_F(ServeTest, APingInEverySixSecondsKeepsItAliveAndSilenceEndsItWithoutBye) {
  prepare();
  start();
  for (int i = 0; i < 3; ++i) {
    // Three rounds make 15 s, far beyond the 6 s limit, so the session survives only if each Ping
    // restarts the count.
    clock_.advance(5s);
    park();
    sync();
  }
  EXPECT_TRUE(still_serving());
  // The last Ping was handled at 15 s, so the limit is reached at 21 s.
  clock_.advance(6s);
  EXPECT_EQ(ended(), ServeEnd::Silence);
  expect_nothing_sent();
}

TEST_F(ServeTest, TheViewersByeGetsNoByeBack) {
  prepare();
  start();
  send(Message{Message::Bye{}});
  EXPECT_EQ(ended(), ServeEnd::ViewerBye);
  expect_nothing_sent();
}

TEST_F(ServeTest, AKickSendsByeAndTheTablesAreEmptiedAfterIt) {
  core::log::CaptureSink logs;
  // end_session has to emit this before the "disconnected" event, which the list at the end
  // checks.
  pending_event_ = SessionEvent{"stream", "viewer", kSid, "no encoder"};
  prepare();
  // In place before start(), so the first policy tick finds the entry and sends a message.
  registry_->insert(kSid, new_registry_entry("viewer", 0, false, false));
  start();
  (void)next();  // the first policy tick
  ASSERT_TRUE(kicks_->fire(kSid));
  EXPECT_EQ(ended(), ServeEnd::Kick);
  Message m = next();
  while (m.is<Message::Data>()) m = next();  // policies queued before the kick
  EXPECT_TRUE(m.is<Message::Bye>());
  EXPECT_FALSE(registry_->contains(kSid));
  EXPECT_FALSE(kicks_->contains(kSid));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kHostLogTarget, kSessionDisconnectedLog, {{"peer", "viewer"}}));
  std::scoped_lock lock(seen_->mu);
  // The session's pending event, then the "disconnected" event as the very last.
  EXPECT_EQ(seen_->events,
            (std::vector<std::string>{R"(session {"kind":"stream","peer":"viewer","sid":77,"detail":"no encoder"})",
                                      R"(session {"kind":"disconnected","peer":"viewer","sid":77,"detail":""})"}));
}

TEST_F(ServeTest, ASlowHandlerWithPingsWaitingDoesNotEndTheSession) {
  prepare();
  // Longer than the 6 s silence limit, so the limit passes while the handler is still busy.
  start_takes_ = 8s;
  start();
  send(Message{Message::StartStream{wire::StreamReq{.display_idx = 1}}});
  // An idle loop also has two timers, so park() alone could not tell that the handler has been
  // entered.
  ASSERT_TRUE(seen_->wait([&] { return seen_->starts.size() == 1; }));
  park();  // the policy tick and the stream start's 8 s
  send(Message{Message::Ping{}});
  send(Message{Message::Ping{}});
  clock_.advance(8s);
  EXPECT_TRUE(next().is<Message::Ok>());
  EXPECT_TRUE(next().is<Message::Pong>());
  EXPECT_TRUE(next().is<Message::Pong>());
  park();
  EXPECT_TRUE(still_serving());
  // The clock now stands at 13 s. The Pings were sent at 0 s but handled at 8 s, so the session
  // lives on only if silence is counted from the handling: 5 s is under the limit, 13 s would not
  // be.
  clock_.advance(5s);
  park();
  EXPECT_TRUE(still_serving());
  kicks_->fire(kSid);
  EXPECT_EQ(ended(), ServeEnd::Kick);
}

TEST_F(ServeTest, PayloadsReachTheirCallbacks) {
  prepare();
  start();
  send_raw(Bytes{5});  // too short for a camera frame, and no message
  send_raw(Bytes{5, 7});
  send(Message{Message::Data{wire::CameraEnd{}}});
  send(Message{Message::Data{wire::Chat{"hi"}}});
  send(Message{Message::Data{wire::SessionPolicy{true, 3}}});  // one of the dropped variants
  send(Message{Message::Input{wire::InputEvent{wire::Key{30, true}}}});
  // Messages are handled in order, so the Pong shows that the six before it are done, including
  // those that must leave no trace.
  sync();
  {
    // The lock is confined to this block. Held any longer, it would block the loop's own recording
    // while the test waits for a reply.
    std::scoped_lock lock(seen_->mu);
    ASSERT_EQ(seen_->camera.size(), 2u);
    EXPECT_EQ(seen_->camera[0], Bytes{7});
    EXPECT_EQ(seen_->camera[1], std::nullopt);
    EXPECT_EQ(seen_->chat, std::vector<std::string>{"hi"});
    ASSERT_EQ(seen_->input.size(), 1u);
    EXPECT_EQ(seen_->input[0], (wire::InputEvent{wire::Key{30, true}}));
  }
  send(Message{Message::QueryStreamCaps{}});
  auto caps = next();
  ASSERT_TRUE(caps.is<Message::StreamCaps>());
  EXPECT_EQ(std::get<Message::StreamCaps>(caps.value).caps.codecs, std::vector<std::string>{"h264"});
  send(Message{Message::QueryWindows{}});
  auto windows = next();
  ASSERT_TRUE(windows.is<Message::Windows>());
  EXPECT_EQ(std::get<Message::Windows>(windows.value).windows.at(0).hwnd, 9);
}

TEST_F(ServeTest, OnlyOneWholeStatsObjectReachesTheStatsCallback) {
  prepare();
  start();
  struct Case {
    std::string text;
    bool taken;
  };
  // Whitespace after the object is accepted, but not before it. Empty text, an array, a second
  // object, trailing characters and a wrongly typed field are dropped.
  const Case cases[] = {
      {R"({"v":1,"kbps":900})", true},   {R"({"v":1} )", true},        {"", false},
      {R"( {"v":1})", false},            {R"({"v":1} x)", false},      {R"([1])", false},
      {R"({"v":1}{"v":2})", false},      {R"({"v":"one"})", false},
  };
  // The running count expected so far: it reaches 2 after the second case, and a rejected text
  // must leave it there.
  std::size_t taken = 0;
  for (const auto& c : cases) {
    send(Message{Message::Data{wire::Stats{c.text}}});
    sync();
    if (c.taken) ++taken;
    // Released at the end of each round, since the next sync() needs the loop to be able to
    // record.
    std::scoped_lock lock(seen_->mu);
    EXPECT_EQ(seen_->stats.size(), taken) << c.text;
  }
  std::scoped_lock lock(seen_->mu);
  EXPECT_EQ(seen_->stats.at(0).kbps, 900u);
}

TEST_F(ServeTest, StartStreamIsAnsweredWithOkAfterTheStartAlsoWithoutAnAddress) {
  core::log::CaptureSink logs;
  prepare();
  start();
  send(Message{Message::StartStream{wire::StreamReq{.display_idx = 2}}});
  EXPECT_TRUE(next().is<Message::Ok>());
  {
    std::scoped_lock lock(seen_->mu);
    ASSERT_EQ(seen_->starts.size(), 1u);  // tried before the Ok
    EXPECT_EQ(seen_->starts[0].first.display_idx, 2u);
    EXPECT_TRUE(seen_->starts[0].second.has_value());
    EXPECT_EQ(seen_->targets.size(), 1u);
  }
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kServeLogTarget, kStartStreamLog, {{"display_idx", "2"}}));
  park();
  // The node no longer lists the session's address: no start, still Ok.
  run([&]() -> asio::awaitable<bool> {
    // The closure is a temporary that lives until the end of the run() expression. As run() waits
    // for the task, the captured references stay valid here.
    auto state = co_await lock_state(core_of(*host_node_));
    // Makes the lookup of the peer's address come up empty, while the session itself still carries
    // messages, as the Ok below shows.
    state->sessions.find(host_->id())->link->live = false;
    co_return true;
  }());
  send(Message{Message::StartStream{wire::StreamReq{.display_idx = 3}}});
  EXPECT_TRUE(next().is<Message::Ok>());
  std::scoped_lock lock(seen_->mu);
  // Both counts stay at 1 from the first request, so neither step ran for the second one.
  EXPECT_EQ(seen_->starts.size(), 1u);
  EXPECT_EQ(seen_->targets.size(), 1u);
}

TEST_F(ServeTest, TheBrowserQueueTakesOnlyInputAndMediaNackAndIsNoSignOfLife) {
  prepare();
  start();
  const auto push = [&](Message m) { ASSERT_EQ(browser_.try_send(Message::encode(std::move(m))), core::runtime::TrySend::Sent); };
  // This message, the chat and the raw bytes must be ignored when they come from the browser.
  push(Message{Message::StartStream{wire::StreamReq{}}});
  push(Message{Message::Data{wire::Chat{"from the browser"}}});
  ASSERT_EQ(browser_.try_send(Bytes{0xff, 1}), core::runtime::TrySend::Sent);
  push(Message{Message::Data{wire::MediaNack{{0}}}});
  push(Message{Message::Input{wire::InputEvent{wire::Key{2, false}}}});
  // The input was pushed last and the queue keeps its order, so once it is seen the items before
  // it have been dealt with.
  ASSERT_TRUE(seen_->wait([&] { return seen_->input.size() == 1; }));
  park();
  {
    std::scoped_lock lock(seen_->mu);
    EXPECT_TRUE(seen_->starts.empty());
    EXPECT_TRUE(seen_->chat.empty());
    EXPECT_EQ(seen_->nacks, (std::vector<std::vector<std::uint16_t>>{{0}}));
  }
  // Browser items keep coming, the viewer says nothing: 6 s end it.
  clock_.advance(3s);
  park();
  push(Message{Message::Input{wire::InputEvent{wire::Key{3, true}}}});
  ASSERT_TRUE(seen_->wait([&] { return seen_->input.size() == 2; }));
  park();
  // The clock reaches 6 s with nothing from the viewer since 0 s. Had the browser's input at 3 s
  // counted as a sign of life, the limit would not come until 9 s.
  clock_.advance(3s);
  EXPECT_EQ(ended(), ServeEnd::Silence);
}

TEST_F(ServeTest, ARestreamStartsAgainSilentlyAndAClosedQueueIsNoLongerAwaited) {
  core::log::CaptureSink logs;
  prepare();
  start();
  ASSERT_EQ(restream_.try_send(wire::StreamReq{.bitrate_kbps = 8000, .display_idx = 1}), core::runtime::TrySend::Sent);
  ASSERT_TRUE(seen_->wait([&] { return seen_->starts.size() == 1; }));
  park();
  sync();  // the next message is the Pong: nothing went out for the restream
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kServeLogTarget, kRestreamLog,
                            {{"display_idx", "1"}, {"bitrate_kbps", "8000"}}));
  // Replacing the senders with empty ones closes both queues. The two syncs then show that the
  // loop still answers and settles with its usual timers.
  restream_ = RestreamSender{};
  browser_ = BrowserSender{};
  sync();
  sync();
  EXPECT_TRUE(still_serving());
}

TEST_F(ServeTest, ViewOnlyChangesReachTheViewerAtOnceAndAGoneEntryGetsNone) {
  prepare();
  auto entry = new_registry_entry("viewer", 0, false, false);
  in_.policy_changed = entry.policy_changed;  // the loop waits on the entry's own notifier
  // The copy in the registry shares the notifier with entry, so set_view_only() wakes the loop
  // that waits on it.
  registry_->insert(kSid, entry);
  start();
  auto first = next();  // the first tick is due at once
  ASSERT_TRUE(first.is<Message::Data>());
  EXPECT_EQ(std::get<Message::Data>(first.value).msg, (wire::DataMsg{wire::SessionPolicy{false, 1}}));
  park();
  // Raises the revision from 1 to 2 and wakes the loop, so the new policy arrives without the
  // clock being moved.
  registry_->set_view_only(kSid, true);
  auto changed = next();  // no time passed
  ASSERT_TRUE(changed.is<Message::Data>());
  EXPECT_EQ(std::get<Message::Data>(changed.value).msg, (wire::DataMsg{wire::SessionPolicy{true, 2}}));
  park();
  // The outbound queue carries the host's own data messages too.
  ASSERT_EQ(outbound_.try_send(wire::DataMsg{wire::Chat{"host says"}}), core::runtime::TrySend::Sent);
  auto chat = next();
  ASSERT_TRUE(chat.is<Message::Data>());
  EXPECT_EQ(std::get<Message::Data>(chat.value).msg, wire::DataMsg{wire::Chat{"host says"}});
  park();
  registry_->remove_session(kSid, "viewer");
  clock_.advance(2s);
  park();
  sync();  // a Pong, no policy before it
  std::scoped_lock lock(seen_->mu);
  EXPECT_GE(seen_->control_checks, 3);
}

}  // namespace
}  // namespace kestrune::app::host
