// Going online and offline against the relay stand-in on 127.0.0.1, with the
// account road on the account stand-in (a guest device), and the accept loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/device_identity_support.hpp"
#include "app/account/relay_access.hpp"
#include "app/auth/await_approval.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/host/accept_loop.hpp"
#include "app/host/go_offline.hpp"
#include "app/host/go_online.hpp"
#include "app/host/online_events.hpp"
#include "app/host/online_hooks.hpp"
#include "app/host/relay_watches.hpp"
#include "app/host/session_tasks.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/thread_netns.hpp"
#include "app/host/lan_discovery.hpp"
#include "app/host/serve_connection.hpp"
#include "kestrune-core/discovery/discovery.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/relay_register.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "kestrune-core/ids/device_id.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::app::host {
namespace {

namespace conn = core::connection;
namespace relay = tools::relay_standin;
using account::testing::DeviceIdentityFixture;
using account::testing::kTestLimit;
using core::log::Level;
using core::runtime::Task;
using namespace std::chrono_literals;

// The first id the scripted relay gives out; its nine digits appear in texts as 101 002 003.
constexpr std::uint32_t kFirstId = 101002003;

struct Event {
  std::string name;
  std::string payload;  // as JSON text
};

// Only plain values are kept, so a record does not hold the session open.
struct Served {
  std::uint64_t sid = 0;
  std::string peer;
  std::optional<proto::PublicKey> key;
};

// Runs going online and offline against a scripted relay, with app hooks that only record. Hooks
// run on runtime threads while the test thread reads, so events and served sessions share one
// mutex. The node's timers follow node_clock_, which stands still until a test advances it, so a
// relay timeout happens on demand.
class GoOnline : public DeviceIdentityFixture {
 protected:
  void SetUp() override {
    DeviceIdentityFixture::SetUp();
    // A fatal failure in the base set-up only returns from there; without this check the rest
    // would go on with half a fixture.
    if (HasFatalFailure()) return;
    be_guest();
    st_ = states_.try_get<state::AppState>();
    // The relay has to run and be named in the account's script before a test goes online, since
    // the address and key come from there.
    start_relay(relay::Script{});
    HostHooks hooks;
    hooks.emit = [this](std::string_view name, const core::json::Value& payload) {
      std::scoped_lock lock(events_mu_);
      events_.push_back(Event{std::string(name), payload.to_text()});
    };
    hooks.warm_codecs = [this](const shell::AppHandle&) { ++warmed_; };
    hooks.serve_connection = [this](shell::AppHandle, std::shared_ptr<state::AppState>,
                                    IncomingConnection c) -> Task<> {
      std::scoped_lock lock(events_mu_);
      served_.push_back(Served{c.sid, c.peer, c.peer_key});
      co_return;
    };
    hooks.node_context.runtime = &rt_;
    hooks.node_context.clock = &node_clock_;
    st_->host_hooks->set(std::move(hooks));
  }
  void TearDown() override {
    // The node with its loops and tasks goes first, while the relay and the runtime it uses still
    // run. The check covers a set-up that ended before st_ was filled.
    if (st_) run_void(take_offline(app_, st_));
    for (auto& n : extra_nodes_) n.reset();
    if (relay_) relay_->stop();
    DeviceIdentityFixture::TearDown();
  }

  // Replaces the relay, so a test can bring its own script after the set-up. The old relay is
  // stopped first, and the account's script then names the new port.
  void start_relay(relay::Script script) {
    script.first_id = kFirstId;
    if (relay_) relay_->stop();
    relay::Options options;
    options.script = std::move(script);
    auto made = relay::RelayStandin::create(std::move(options));
    ASSERT_TRUE(made.ok()) << made.error();
    relay_ = std::move(made).value();
    relay_->start();
    this->script("relay-address 127.0.0.1:" + std::to_string(relay_->port()) + "\nrelay-key rk-1\n");
    // A kept grant would name the relay before.
    account().with([](account::Account::Fields& f) { f.file.relay.reset(); });
  }

  Result<std::string, std::string> online() { return run(go_online(app_, st_)); }

  std::vector<Event> events() {
    std::scoped_lock lock(events_mu_);
    return events_;
  }
  std::vector<std::string> payloads_of(std::string_view name) {
    std::vector<std::string> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<Served> served() {
    std::scoped_lock lock(events_mu_);
    return served_;
  }
  // Counted at the relay as received, so a Register that the script leaves unanswered counts too.
  std::size_t registers() const {
    std::size_t n = 0;
    for (const auto& r : relay_->received())
      if (r.kind == relay::RequestKind::Register) ++n;
    return n;
  }
  std::shared_ptr<conn::Node> node() const { return st_->node->get(); }

  // A node of another device on loopback.
  std::shared_ptr<conn::Node> peer_node(std::uint16_t port = 0) {
    const auto id = core::crypto::Identity::generate();
    // The node identity carries the secret key in front and the public key from byte 32 on.
    conn::NodeIdentity both{};
    std::copy(id.secret.begin(), id.secret.end(), both.begin());
    std::copy(id.public_key.begin(), id.public_key.end(), both.begin() + 32);
    conn::NodeContext ctx;
    ctx.runtime = &rt_;
    auto bound = conn::Node::bind("peer", {}, conn::SocketAddress::v4({0, 0, 0, 0}, port),
                                  conn::SocketAddress::loopback_v4(relay_->port()), both, conn::NetworkMode::Auto, ctx);
    EXPECT_TRUE(bound.ok());
    auto n = bound.ok() ? std::move(bound).value() : nullptr;
    // Kept here so that the node stays bound for the whole test and TearDown releases it before
    // the base fixture goes.
    extra_nodes_.push_back(n);
    return n;
  }

  std::shared_ptr<state::AppState> st_;
  std::unique_ptr<relay::RelayStandin> relay_;
  core::runtime::ManualClock node_clock_;
  std::mutex events_mu_;
  std::vector<Event> events_;
  std::vector<Served> served_;
  std::atomic<int> warmed_{0};
  std::vector<std::shared_ptr<conn::Node>> extra_nodes_;
};

TEST_F(GoOnline, NotSignedInBindsNothing) {
  // Neither a guest nor a token: going online must stop before it binds, emits an event or sends a
  // Register.
  account().with([](account::Account::Fields& f) {
    f.file.guest = false;
    f.file.token.reset();
  });
  auto r = online();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sign in to your Kestrune account first");
  EXPECT_EQ(node(), nullptr);
  EXPECT_EQ(st_->node_port->load(), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(warmed_.load(), 0);
  EXPECT_EQ(registers(), 0u);
}

TEST_F(GoOnline, RegistersAndAnswersTheDeviceIdText) {
  core::log::CaptureSink cap;
  const std::string old_password = "abcd-efgh";
  // An old password in place shows that going online draws a new one.
  st_->session_password->set(old_password);
  auto r = online();
  ASSERT_TRUE(r.ok()) << r.error() << cap.dump();
  EXPECT_EQ(r.value(), "101 002 003");
  EXPECT_EQ(warmed_.load(), 1);
  ASSERT_NE(node(), nullptr);
  const std::uint16_t port = st_->node_port->load();
  EXPECT_NE(port, 0);
  EXPECT_EQ(st_->remembered_node_port->load(), port);
  // The stop that begins each going online reports 0 even with nothing running; then comes the new
  // port.
  EXPECT_EQ(payloads_of(kNodePortEvent), (std::vector<std::string>{"0", std::to_string(port)}));
  // The grant went into the settings; the node registered with its key.
  const auto config = st_->settings->get();
  EXPECT_EQ(config.relay, "127.0.0.1:" + std::to_string(relay_->port()));
  EXPECT_EQ(config.relay_key(config.relay), "rk-1");
  EXPECT_EQ(credentials(core_of(*node())).relay_key, "rk-1");
  EXPECT_EQ(registers(), 1u);
  auto relay_id = account().with([](account::Account::Fields& f) { return f.relay_id; });
  EXPECT_EQ(relay_id, std::to_string(kFirstId));
  const std::string password = st_->session_password->get();
  EXPECT_EQ(password.size(), 9u);
  EXPECT_NE(password, old_password);
  EXPECT_TRUE(st_->accept_task->get().has_value());
  EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kResolvingRelayLog, {{"relay", config.relay}}));
  EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kBindingNodeLog, {{"relay", config.relay}}));
  // The fixture sets no discovery hook, which is logged as a warning and does not fail going
  // online.
  EXPECT_TRUE(cap.contains(Level::Warn, kOnlineLogTarget, kDiscoveryFailedLog, {{"e", kNoDiscoveryText}}));
  EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kRegisteredLog, {{"id", std::to_string(kFirstId)}}));
}

// A silent relay: one Register, the answer when its 3 s window closes, and
// the node keeps serving direct peers.
TEST_F(GoOnline, SilentRelayLeavesTheNodeServing) {
  core::log::CaptureSink cap;
  relay::Script script;
  script.faults.drop_first = 1000;
  start_relay(script);
  // Launched rather than run: the call cannot finish until the test moves the node's clock, so
  // waiting for it here would hang.
  auto answer = launch(go_online(app_, st_));
  ASSERT_TRUE(wait_for([&] { return registers() == 1 && node_clock_.pending_timers() > 0; }))
      << registers() << " Registers, " << node_clock_.pending_timers() << " timers";
  // No answer while the clock stands still, so the one that follows comes from the timeout.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  // The window may be set just after the Register left: move on until it closes.
  ASSERT_TRUE(wait_for([&] {
    node_clock_.advance(3s);
    return answer.wait_for(10ms) == std::future_status::ready;
  }));
  auto r = answer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "relay did not respond (is it reachable?)");
  // Moving the clock past the window has not sent another Register.
  EXPECT_EQ(registers(), 1u);

  const std::uint16_t port = st_->node_port->load();
  ASSERT_NE(port, 0);
  ASSERT_NE(node(), nullptr);
  auto peer = peer_node();
  auto session = run(peer->connect_direct(conn::SocketAddress::loopback_v4(port), std::nullopt, false));
  ASSERT_TRUE(session.ok());
  // The connect's Hello burst may hand over more than one session.
  ASSERT_TRUE(wait_for([&] { return !served().empty(); })) << cap.dump();
  const Served s = served()[0];
  EXPECT_EQ(s.peer, "127.0.0.1:" + std::to_string(peer->local_addr().port));
  EXPECT_EQ(s.key, peer->public_key());
  EXPECT_TRUE(cap.contains(Level::Debug, kOnlineLogTarget, kIncomingSessionLog, {{"sid", s.sid}}));

  // Every later session gets the next number.
  const std::size_t before = served().size();
  auto second = run(peer->connect_direct(conn::SocketAddress::loopback_v4(port), std::nullopt, false));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(wait_for([&] { return served().size() > before; }));
  // Sessions may be recorded in another order than they were numbered; once sorted, the numbers
  // must follow each other without a hole.
  std::vector<std::uint64_t> sids;
  for (const auto& x : served()) sids.push_back(x.sid);
  std::sort(sids.begin(), sids.end());
  for (std::size_t i = 1; i < sids.size(); ++i) EXPECT_EQ(sids[i], sids[i - 1] + 1);
}

TEST_F(GoOnline, RefusedV6FallsBackToV5Once) {
  core::log::CaptureSink cap;
  relay::Script script;
  script.max_version = 5;
  start_relay(script);
  auto r = online();
  ASSERT_TRUE(r.ok()) << r.error();
  // One Register in v6 that is refused and one in v5 that is accepted.
  EXPECT_EQ(registers(), 2u);
  EXPECT_EQ(cap.count(Level::Info, conn::kNodeLogTarget, conn::kV5FallbackLog), 1u);
}

TEST_F(GoOnline, ChallengeLoopEndsAfterFourRegistersWithANewGrant) {
  core::log::CaptureSink cap;
  relay::Script script;
  script.auth.challenge = true;
  // The relay challenges and accepts no answer, so only the client's own limit ends the exchange.
  script.auth.never_accept = true;
  start_relay(script);
  // Taken beforehand, so that grants asked for earlier do not count in the difference.
  const auto grants_before = requests_to(account::kRelayGuestPath).size();
  auto r = online();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), i18n::tr(kRelayAuthGuestKey));
  EXPECT_EQ(registers(), 4u);
  // The grant of this going online, then the forced one.
  EXPECT_EQ(requests_to(account::kRelayGuestPath).size(), grants_before + 2);
  EXPECT_TRUE(cap.contains(Level::Warn, kOnlineLogTarget, kRelayRefusedKeyLog));
  // LAN only: node and accept loop stay.
  EXPECT_NE(node(), nullptr);
  EXPECT_NE(st_->node_port->load(), 0);
}

TEST_F(GoOnline, RegistrationFailuresAreWorded) {
  struct Case {
    proto::RelayErrorCode code;
    std::string_view text;
  };
  const Case cases[] = {
      {proto::RelayErrorCode::RelayFull, conn::kRelayTimeoutText},
      {proto::RelayErrorCode::IncompatibleVersion, conn::kIncompatibleVersionText},
      {proto::RelayErrorCode::BadAuth, i18n::tr(kRelayAuthGuestKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    core::log::CaptureSink cap;
    relay::Script script;
    script.register_error = relay::ScriptedError{c.code, "scripted", 0};
    start_relay(script);
    auto answer = launch(go_online(app_, st_));
    // A bounded wait: with the clock standing still, a registration that waited for a timer would
    // fail here with the log instead of stalling the run.
    ASSERT_EQ(answer.wait_for(kTestLimit), std::future_status::ready) << cap.dump();
    auto r = answer.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // The record with the unreachable wording is expected for the first two codes only; BadAuth
    // has the guest's own text.
    if (c.text != i18n::tr(kRelayAuthGuestKey)) {
      EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kRelayUnreachableLog, {{"error", c.text}}));
    }
  }
}

TEST_F(GoOnline, SignedInRefusalAsksToSignInAgain) {
  // With a signed-in account instead of a guest, the same refusal gets a different text, and the
  // relay's own message does not appear in it.
  use_session(sign_up("host@x.test"));
  relay::Script script;
  script.register_error = relay::ScriptedError{proto::RelayErrorCode::BadAuth, "no", 0};
  start_relay(script);
  auto r = online();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the Kestrune relay refused this device; sign in again");
}

TEST_F(GoOnline, PortChoice) {
  // The blocker is another node that stays bound, so its port is really taken throughout the test.
  auto blocker = peer_node();
  const std::uint16_t taken = blocker->local_addr().port;

  // A configured port that is taken.
  st_->settings->with([&](core::config::Config& c) { c.node_port = taken; });
  auto r = online();
  ASSERT_FALSE(r.ok());
  // A configured port is binding: going online fails and names it instead of falling back. Only
  // the prefix is compared, because further error text follows it.
  const std::string prefix = std::string(i18n::tr(kPortInUseKey)) + " (" + std::to_string(taken) + "): ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
  EXPECT_EQ(node(), nullptr);

  // A remembered port that is taken: one INFO record, a fresh port, remembered.
  core::log::CaptureSink cap;
  st_->settings->with([&](core::config::Config& c) { c.node_port = 0; });
  // Port 0 in the settings means that none is configured, and then the remembered port is tried
  // first.
  st_->remembered_node_port->store(taken);
  r = online();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(cap.count(Level::Info, kOnlineLogTarget, kRememberedPortTakenLog), 1u);
  EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kRememberedPortTakenLog, {{"port", taken}}));
  const std::uint16_t fresh = st_->node_port->load();
  EXPECT_NE(fresh, taken);
  EXPECT_EQ(st_->remembered_node_port->load(), fresh);

  // Going online again keeps it; "node-port" is 0 from the stop, then the port.
  {
    std::scoped_lock lock(events_mu_);
    events_.clear();
  }
  r = online();
  ASSERT_TRUE(r.ok()) << r.error();
  // The stop has freed the remembered port, so this time it can be bound and no fallback is
  // logged.
  EXPECT_EQ(st_->node_port->load(), fresh);
  EXPECT_EQ(payloads_of(kNodePortEvent), (std::vector<std::string>{"0", std::to_string(fresh)}));
  EXPECT_EQ(cap.count(Level::Info, kOnlineLogTarget, kRememberedPortTakenLog), 1u);
}

// Going online again while a viewer waits in the approval wait: the old
// node's loops have ended and its sockets are closed before the new one
// binds, so the port stays the same in every round; each node writes its
// receive buffer line once. The proof that the stop waits for the sockets:
// when "node-port" 0 goes out (the stop is over, nothing is bound yet), no
// socket on this machine holds the port any more.
TEST_F(GoOnline, GoingOnlineDuringAPendingApprovalKeepsThePort) {
  // A copy of the fixture's hooks, of which two are exchanged; the codec warm-up and the node
  // context stay.
  HostHooks hooks = st_->host_hooks->get();
  // The counters are shared pointers because the hooks live on in st_ after this body has ended,
  // and TearDown still emits through them.
  auto waiting = std::make_shared<std::atomic<int>>(0);
  hooks.serve_connection = [this, waiting](shell::AppHandle app, std::shared_ptr<state::AppState>,
                                           IncomingConnection c) -> Task<> {
    // Nobody answers the request and the node's clock is not advanced, so the wait lasts until the
    // stop cancels it.
    ++*waiting;
    (void)co_await auth::await_approval(c.peer, {}, "", c.session, app, node_clock_);
  };
  auto watched = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto stops = std::make_shared<std::atomic<int>>(0);
  auto still_bound = std::make_shared<std::atomic<int>>(0);
  // The earlier hook is captured by copy and called at the end, so the fixture still records each
  // event.
  hooks.emit = [emit = hooks.emit, watched, stops, still_bound](std::string_view name,
                                                                 const core::json::Value& payload) {
    // The watched port is 0 until the first node is up, so the stop inside the first going online
    // is not counted.
    const std::uint16_t p = watched->load();
    if (name == kNodePortEvent && payload.to_text() == "0" && p != 0) {
      ++*stops;
      if (kestrune::testing::udp_port_bound(p)) ++*still_bound;
    }
    emit(name, payload);
  };
  st_->host_hooks->set(std::move(hooks));
  auto viewer = peer_node();
  std::vector<conn::Session> viewer_sessions;

  core::log::CaptureSink cap;
  ASSERT_TRUE(online().ok());
  const std::uint16_t port = st_->node_port->load();
  ASSERT_NE(port, 0);
  watched->store(port);
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto session = run(viewer->connect_direct(conn::SocketAddress::loopback_v4(port), std::nullopt, false));
    ASSERT_TRUE(session.ok()) << conn::connect_error_text(session.error());
    // Held so that the viewer's end stays open while the host waits for the approval.
    viewer_sessions.push_back(std::move(session).value());
    // Both must hold: this round's serving has begun, and one approval is pending, so those of
    // earlier rounds are gone.
    ASSERT_TRUE(wait_for([&] {
      return waiting->load() == round + 1 && st_->pending_approvals->with([](auto& t) { return t.size(); }) == 1;
    }));
    auto again = online();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(st_->node_port->load(), port);
    // The cancelled wait has removed its entry by the time going online returns.
    EXPECT_EQ(st_->pending_approvals->with([](auto& t) { return t.size(); }), 0u);
  }
  EXPECT_EQ(stops->load(), kRounds);
  EXPECT_EQ(still_bound->load(), 0) << "the port was still bound when the stop ended";
  EXPECT_EQ(cap.count(Level::Info, kOnlineLogTarget, kRememberedPortTakenLog), 0u);
  // One line for the first node and one for each round: 6.
  EXPECT_EQ(cap.count(Level::Info, conn::kNodeLogTarget, conn::kRecvBufferLog), std::size_t{kRounds + 1});
}

// Two calls at once: one node at a time, each stopped before the next binds.
TEST_F(GoOnline, OverlappingCallsTakeTurns) {
  // Both calls are under way before either is waited for.
  auto first = launch(go_online(app_, st_));
  auto second = launch(go_online(app_, st_));
  ASSERT_EQ(first.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  const auto ports = payloads_of(kNodePortEvent);
  // Each call gives a 0 and then a port; overlapping calls would mix that order.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], "0");
  EXPECT_NE(ports[1], "0");
  EXPECT_EQ(ports[2], "0");
  EXPECT_EQ(ports[3], ports[1]) << "the first node was gone before the second bound its port";
  EXPECT_EQ(registers(), 2u);
}

TEST_F(GoOnline, TakeOfflineStopsEverythingAndSaysPortZero) {
  // Nothing running: still "node-port" 0.
  run_void(take_offline(app_, st_));
  EXPECT_EQ(payloads_of(kNodePortEvent), (std::vector<std::string>{"0"}));

  ASSERT_TRUE(online().ok());
  // A weak pointer, so that the test itself does not keep the node alive.
  std::weak_ptr<conn::Node> weak = node();
  // A host task in the middle of its work is cancelled and awaited first.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The pointers are parameters and not captures: parameters are copied into the coroutine's
  // frame, while captures would stay in the lambda object.
  auto hold = [](std::shared_ptr<std::atomic<bool>> s, std::shared_ptr<std::atomic<bool>> e,
                 std::shared_ptr<conn::Node> n) -> Task<> {
    // Its destructor runs whether the coroutine returns or is cancelled, so the flag proves that
    // the frame was unwound.
    struct Mark {
      std::shared_ptr<std::atomic<bool>> e;
      ~Mark() { e->store(true); }
    } mark{e};
    s->store(true);
    // Nobody advances this clock, so the sleep ends only by cancellation.
    core::runtime::ManualClock never;
    co_await never.sleep_until(never.now() + 1h);
    (void)n;
  };
  Task<> held = hold(started, ended, node());
  st_->host_tasks->with([&](std::vector<TaskHandle>& v) {
    v.push_back(TaskHandle::spawn(core::runtime::executor(rt_), std::move(held)));
  });
  ASSERT_TRUE(wait_for([&] { return started->load(); }));

  core::log::CaptureSink cap;
  run_void(go_offline(app_));
  // The flag is already set when go_offline returns, so the task was awaited and not merely told
  // to stop.
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(weak.expired()) << "the node goes once its tasks are gone";
  EXPECT_EQ(node(), nullptr);
  EXPECT_FALSE(st_->accept_task->get().has_value());
  EXPECT_TRUE(st_->host_tasks->get().empty());
  EXPECT_EQ(st_->node_port->load(), 0);
  // The remembered port survives going offline, so the next going online can ask for the same one.
  EXPECT_NE(st_->remembered_node_port->load(), 0);
  EXPECT_EQ(payloads_of(kNodePortEvent).back(), "0");
  EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kGoOfflineLog));
}

TEST_F(GoOnline, NewDeviceIdIsReAdvertised) {
  core::log::CaptureSink cap;
  ASSERT_TRUE(online().ok());
  // This is 101002010, hence 101 002 010 below; the event's payload is JSON, so the text carries
  // its quotes.
  const std::uint32_t fresh = kFirstId + 7;
  // Through the relay itself, so a keepalive that falls in the test's time
  // goes by the new id instead of re-registering under the old one.
  ASSERT_TRUE(relay_->reissue(kFirstId, fresh));
  ASSERT_TRUE(wait_for([&] { return !payloads_of(kNodeIdEvent).empty(); }));
  EXPECT_EQ(payloads_of(kNodeIdEvent), (std::vector<std::string>{"\"101 002 010\""}));
  EXPECT_TRUE(cap.contains(Level::Warn, kOnlineLogTarget, kRelayReissuedLog, {{"id", fresh}}));
  // Polled, since the account may be updated after the event goes out.
  ASSERT_TRUE(wait_for([&] {
    return account().with([](account::Account::Fields& f) { return f.relay_id; }) == std::to_string(fresh);
  }));
}

TEST_F(GoOnline, VersionRefusalTakesTheNodeDown) {
  ASSERT_TRUE(online().ok());
  const std::uint16_t port = st_->node_port->load();
  std::weak_ptr<conn::Node> weak = node();
  // Counted before the refusal, to show that taking the node down this way adds no port event.
  const auto port_events = payloads_of(kNodePortEvent).size();
  ASSERT_TRUE(relay_->send_frame(kFirstId, proto::Error{proto::RelayErrorCode::IncompatibleVersion, "old"}));
  ASSERT_TRUE(wait_for([&] { return !payloads_of(kNodeVersionErrorEvent).empty(); }));
  EXPECT_EQ(payloads_of(kNodeVersionErrorEvent), (std::vector<std::string>{"null"}));
  EXPECT_EQ(node(), nullptr);
  // Polled, because the last reference may go a little later than the one in st_.
  ASSERT_TRUE(wait_for([&] { return weak.expired(); }));
  EXPECT_EQ(st_->node_port->load(), port) << "the page still shows the old port";
  EXPECT_EQ(payloads_of(kNodePortEvent).size(), port_events) << "no node-port";
}

TEST_F(GoOnline, WatchesOfAStoppedNodeEndWithoutEffect) {
  ASSERT_TRUE(online().ok());
  // The signals are shared objects that outlive the node; holding them lets the test raise them
  // once it is gone.
  std::shared_ptr<core::runtime::Notify> ids = node()->relay_id_changed();
  std::shared_ptr<core::runtime::Notify> version = node()->version_error();
  std::weak_ptr<conn::Node> weak = node();
  run_void(go_offline(app_));
  ASSERT_TRUE(weak.expired());
  // The node raised both signals as it went; the watches saw it gone.
  ASSERT_TRUE(wait_for([&] { return ids->waiting() == 0 && version->waiting() == 0; }));
  ids->notify_all();
  version->notify_all();
  EXPECT_TRUE(payloads_of(kNodeIdEvent).empty());
  EXPECT_TRUE(payloads_of(kNodeVersionErrorEvent).empty());
}

// A version refusal on an older node that a viewer session keeps alive
// leaves the current node up.
TEST_F(GoOnline, StaleVersionRefusalLeavesTheCurrentNode) {
  ASSERT_TRUE(online().ok());
  std::shared_ptr<conn::Node> older = node();  // as a viewer session holds it
  ASSERT_TRUE(online().ok());
  std::shared_ptr<conn::Node> current = node();
  ASSERT_NE(current, older);

  // Hold the turn so the watch queues behind it.
  auto turn = st_->online_lock->try_acquire();
  ASSERT_TRUE(turn.has_value());
  older->version_error()->notify_all();
  // One waiter proves that the watch has woken and asks for the turn before it is given back.
  ASSERT_TRUE(wait_for([&] { return st_->online_lock->waiting() == 1; }));
  turn.reset();
  // The FIFO lock: this turn comes after the watch has finished.
  run_void([](std::shared_ptr<state::AppState> s) -> Task<> { auto t = co_await s->online_lock->acquire(); }(st_));
  EXPECT_EQ(node(), current);
  EXPECT_TRUE(payloads_of(kNodeVersionErrorEvent).empty());
  older.reset();
}

// Records each announced id instead of sending it; an empty entry means that the id was withdrawn.
// Announcements may come from a runtime thread, hence the mutex.
class FakeBeacon : public LanBeacon {
 public:
  Task<> update_announce(std::optional<std::uint32_t> id) override {
    std::scoped_lock lock(mu);
    ids.push_back(id);
    co_return;
  }
  Task<std::vector<core::discovery::LanPeer>> lookup() override { co_return std::vector<core::discovery::LanPeer>{}; }
  std::vector<std::optional<std::uint32_t>> seen() {
    std::scoped_lock lock(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<std::optional<std::uint32_t>> ids;
};

TEST_F(GoOnline, TheBeaconAnnouncesTheIdAndLosesItAtAVersionRefusal) {
  core::log::CaptureSink cap;
  auto beacon = std::make_shared<FakeBeacon>();
  std::optional<BeaconStart> start;
  st_->host_hooks->with([&](HostHooks& h) {
    // Keeps the arguments for the checks below and hands out the one beacon that the test also
    // holds.
    h.start_discovery = [&, beacon](const BeaconStart& s) -> Result<std::shared_ptr<LanBeacon>, std::string> {
      start = s;
      return std::shared_ptr<LanBeacon>(beacon);
    };
  });
  // The blanks around the name are trimmed before it reaches the beacon and the node.
  st_->settings->with([](core::config::Config& c) { c.device_name = "  Desk  "; });
  ASSERT_TRUE(online().ok());
  ASSERT_TRUE(start.has_value());
  const std::uint16_t port = st_->node_port->load();
  EXPECT_EQ(start->name, "Desk");
  EXPECT_EQ(start->node_port, port);
  EXPECT_EQ(start->public_key, node()->public_key());
  EXPECT_EQ(node()->name(), "Desk");
  EXPECT_EQ(st_->discovery->get(), beacon);
  EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kDiscoveryStartedLog, {{"port", port}, {"name", "Desk"}}));
  // One announcement so far, made with the id the relay gave.
  EXPECT_EQ(beacon->seen(), (std::vector<std::optional<std::uint32_t>>{kFirstId}));

  ASSERT_TRUE(relay_->send_frame(kFirstId, proto::Error{proto::RelayErrorCode::IncompatibleVersion, "old"}));
  ASSERT_TRUE(wait_for([&] { return !payloads_of(kNodeVersionErrorEvent).empty(); }));
  // The refusal withdraws the id with an empty announcement, and does so before the version event
  // goes out.
  EXPECT_EQ(beacon->seen(), (std::vector<std::optional<std::uint32_t>>{kFirstId, std::nullopt}));
  // Discovery outlives the node.
  EXPECT_EQ(st_->discovery->get(), beacon);
}

TEST_F(GoOnline, FailedDiscoveryIsOnlyAWarning) {
  core::log::CaptureSink cap;
  st_->host_hooks->with([&](HostHooks& h) {
    h.start_discovery = [](const BeaconStart&) -> Result<std::shared_ptr<LanBeacon>, std::string> {
      return kestrune::err(std::string("no multicast"));
    };
  });
  ASSERT_TRUE(online().ok());
  EXPECT_TRUE(cap.contains(Level::Warn, kOnlineLogTarget, kDiscoveryFailedLog, {{"e", "no multicast"}}));
  EXPECT_EQ(st_->discovery->get(), nullptr);
}

// Entered before any member of the going-online fixture is made, so its
// runtime threads, stand-ins and node all live in the test's own namespace.
struct OnlineLanNetnsFirst {
  // New threads inherit the network namespace of the thread that creates them, so it must be
  // entered before the runtime starts its own.
  kestrune::testing::ThreadNetns netns;
  // Initialised after netns, by order of declaration. The multicast set-up is tried only if the
  // namespace was entered; otherwise it would touch the machine's own loopback.
  bool multicast = netns.entered() && kestrune::testing::netns_multicast_on_loopback();
};

// Sockets bound to the discovery port in this thread's namespace.
int online_lan_sockets_on_port() {
  // The thread's own entry and not the process's, because the namespace belongs to this thread and
  // the main thread may be in another.
  std::ifstream in("/proc/thread-self/net/udp");
  std::string line;
  int n = 0;
  char want[8];
  // The table writes ports as four upper-case hex digits; colon, digits and blank are the 6
  // characters compared below.
  std::snprintf(want, sizeof want, ":%04X ", core::discovery::kPort);
  while (std::getline(in, line)) {
    // In a row the first colon ends the slot number and the second stands before the local port.
    // The heading has no colon: npos + 1 wraps to 0, the second search finds nothing either, and
    // the line is skipped.
    const auto local = line.find(':', line.find(':') + 1);
    if (local != std::string::npos && line.compare(local, 6, want) == 0) ++n;
  }
  return n;
}

// Base classes are built in the order listed, so the namespace is entered before GoOnline makes
// anything. Swapping the two would leave the runtime's threads outside it.
class GoOnlineOnTheLan : private OnlineLanNetnsFirst, public GoOnline {
 protected:
  bool lan_ready() const { return multicast; }
  std::string why_not() const {
    return netns.entered() ? "the namespace's loopback cannot carry multicast"
                           : "no network namespace of our own: " + netns.error();
  }
  std::vector<core::discovery::LanPeer> lookup_of(const std::shared_ptr<core::discovery::Discovery>& d) {
    // The pointer is a parameter, so the coroutine's frame shares ownership until the lookup ends.
    return run([](std::shared_ptr<core::discovery::Discovery> d) -> Task<std::vector<core::discovery::LanPeer>> {
      co_return co_await core::discovery::lookup(*d);
    }(d));
  }
  bool wait_lookup(const std::shared_ptr<core::discovery::Discovery>& d,
                   const std::function<bool(const std::vector<core::discovery::LanPeer>&)>& ok) {
    return wait_for([&] { return ok(lookup_of(d)); });
  }
};

// The start-up's hooks run the real discovery: going online announces the
// node's port, "linux" and, once registered, the relay id; the connect's view
// of the cell lists the neighbours; the next going online ends the older run.
TEST_F(GoOnlineOnTheLan, TheInstalledDiscoveryAnnouncesTheNodeAndFeedsTheConnect) {
  if (!lan_ready()) GTEST_SKIP() << why_not();
  // Shows that the hook comes from the call below and not from the fixture.
  ASSERT_FALSE(st_->host_hooks->get().start_discovery);
  install_connection_hooks(app_);
  ASSERT_TRUE(st_->host_hooks->get().start_discovery);
  core::log::CaptureSink cap;
  st_->settings->with([](core::config::Config& c) { c.device_name = "Desk"; });
  ASSERT_TRUE(online().ok());
  const std::uint16_t port = st_->node_port->load();
  EXPECT_TRUE(cap.contains(Level::Info, kOnlineLogTarget, kDiscoveryStartedLog, {{"port", port}, {"name", "Desk"}}));
  ASSERT_NE(st_->discovery->get(), nullptr);

  proto::PublicKey other{};
  other.fill(0x55);
  auto neighbour = core::discovery::start(4999, "neighbour", other, {}, core::discovery::DiscoveryContext{.runtime = &rt_});
  ASSERT_TRUE(neighbour) << neighbour.error().message();
  // Being listed is not enough: the id is announced only after the registration, so this waits for
  // an entry that has one.
  ASSERT_TRUE(wait_lookup(neighbour.value(), [&](const auto& peers) { return peers.size() == 1 && peers[0].id; }));
  const auto host = lookup_of(neighbour.value()).at(0);
  EXPECT_EQ(host.name, "Desk");
  EXPECT_EQ(host.platform, "linux");
  EXPECT_EQ(host.id, kFirstId);
  EXPECT_EQ(host.addr.to_string(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(host.pubkey, node()->public_key());

  // The neighbour started without an id; it needs one for the match by id further down.
  run_void(core::discovery::update_announce(*neighbour.value(), 123456789));
  auto lan = lan_discovery_of(st_->discovery);
  ASSERT_NE(lan, nullptr);
  std::vector<viewer::LanPeer> seen;
  ASSERT_TRUE(wait_for([&] {
    seen = run(lan->lookup());
    return seen.size() == 1 && seen[0].id;
  }));
  EXPECT_EQ(seen[0].name, "neighbour");
  const auto direct = viewer::lan_match(seen, 123456789, other);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->to_string(), "127.0.0.1:4999");

  // Two discovery sockets now; a new going online ends the older run.
  EXPECT_EQ(online_lan_sockets_on_port(), 2);
  std::weak_ptr<LanBeacon> first = st_->discovery->get();
  ASSERT_TRUE(online().ok());
  EXPECT_NE(st_->discovery->get(), first.lock());
  // Expired means that the older run is really gone and not just taken out of the cell.
  EXPECT_TRUE(first.expired());
  // Two again, the neighbour's and the new run's; polled, because the older socket may close a
  // little later.
  EXPECT_TRUE(wait_for([] { return online_lan_sockets_on_port() == 2; }));
}

// The page command answers the id text, or the error text as a JSON string.
TEST_F(GoOnline, TheCommandAnswersTheIdOrTheErrorText) {
  struct NoApp : commands::Application {};
  struct Main : commands::CallingWindow {
    std::string label() const override { return "main"; }
  };
  auto registry = std::make_shared<commands::Registry>();
  register_online_commands(*registry, app_);
  commands::Dispatcher dispatcher(registry, core::runtime::executor(rt_), &rt_);
  auto call = [&] {
    // Shared, because the reply may come on a runtime thread and the responder holds its own copy.
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto f = answer->get_future();
    commands::Invoke inv;
    inv.command = "go_online";
    inv.args = std::string("{}");
    inv.app = std::make_shared<NoApp>();
    inv.window = std::make_shared<Main>();
    inv.state = st_;
    inv.reply = commands::Responder("go_online", [answer](bool ok, std::string json) {
      answer->set_value({ok, std::move(json)});
    });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    EXPECT_EQ(f.wait_for(kTestLimit), std::future_status::ready);
    return f.get();
  };
  EXPECT_EQ(call(), (std::pair<bool, std::string>{true, "\"101 002 003\""}));
  // Without the guest flag the second call is refused, which reaches the page as a false result
  // with the error text in JSON quotes.
  account().with([](account::Account::Fields& f) { f.file.guest = false; });
  EXPECT_EQ(call(), (std::pair<bool, std::string>{false, "\"sign in to your Kestrune account first\""}));
}

// ---- the accept loop ----

TEST(AcceptLoopLabels, PeerLabels) {
  struct Case {
    std::uint32_t relay_id;
    std::optional<conn::SocketAddress> addr;
    std::string label;
  };
  // Nine-digit ids are grouped by threes and win over the address; 1000000000 is written plain.
  // Below 100000000 the address is used, and without one the word direct.
  const Case cases[] = {
      {100000000, std::nullopt, "100 000 000"},
      {101002003, conn::SocketAddress::loopback_v4(9), "101 002 003"},
      {1000000000, std::nullopt, "1000000000"},
      {0, conn::SocketAddress::v4({192, 168, 1, 20}, 21118), "192.168.1.20:21118"},
      {99999999, conn::SocketAddress::loopback_v6(5), "[::1]:5"},
      {0, std::nullopt, "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_label(c.relay_id, c.addr), c.label) << c.relay_id;
}

TEST(AcceptLoopLabels, SidsCountFromOneInFiftyThreeBits) {
  std::atomic<std::uint64_t> counter{1};
  EXPECT_EQ(take_sid(counter), 1u);
  EXPECT_EQ(take_sid(counter), 2u);
  // Only the low 53 bits are given out, so 2 to the 53rd plus 4 comes out as 4.
  counter = (std::uint64_t{1} << 53) + 4;
  EXPECT_EQ(take_sid(counter), 4u);
  // This counter is shared by the whole process, so only the step between two draws can be
  // checked.
  const std::uint64_t a = next_sid();
  EXPECT_EQ(next_sid(), a + 1);
}

TEST(AcceptLoopTasks, FinishedHandlesArePruned) {
  core::runtime::Runtime rt{1, 1};
  std::vector<TaskHandle> tasks;
  std::promise<void> done;
  auto joined = done.get_future();
  core::runtime::spawn(core::runtime::executor(rt), [&]() -> Task<> {
    for (int i = 0; i < 100; ++i) {
      Task<> t = []() -> Task<> { co_return; }();
      tasks.push_back(TaskHandle::spawn(core::runtime::executor(rt), std::move(t)));
    }
    // All handles have finished before the promise is set, and the main thread touches the vector
    // only after that, so the two do not use it at once.
    for (auto& t : tasks) co_await t.join();
    done.set_value();
  });
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  // The hundred finished handles go, and the empty one just appended is what remains.
  prune_and_append(tasks, TaskHandle{});
  EXPECT_EQ(tasks.size(), 1u);
  rt.shutdown();
}

TEST_F(GoOnline, AClosedQueueEndsTheLoopSilently) {
  core::log::CaptureSink cap;
  auto n = peer_node();
  HostHooks hooks = st_->host_hooks->get();
  // No peer connects in this test, so closing the node's queue is what has to end the loop; the
  // join below would otherwise not return.
  Task<> loop = accept_loop(n, app_, st_, "dev", std::nullopt, hooks.serve_connection);
  TaskHandle handle = TaskHandle::spawn(core::runtime::executor(rt_), std::move(loop));
  n->close_incoming();
  run_void(handle.join());
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(served().empty());
  EXPECT_TRUE(cap.of_target(kOnlineLogTarget).empty());
}

}  // namespace
}  // namespace kestrune::app::host
