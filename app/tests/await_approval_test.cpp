// The host's approval wait against a scripted viewer over a real session
// (two nodes on 127.0.0.1 with a real handshake), its timers on a manual
// clock, the user's answer through respond_request.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/auth/approval.hpp"
#include "app/auth/approval_wait.hpp"
#include "app/auth/await_approval.hpp"
#include "app/auth/throttle.hpp"
#include "app/auth/verify.hpp"
#include "app/host/session_tasks.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/auth/host.hpp"
#include "kestrune-core/service/auth/viewer.hpp"
#include "kestrune-core/service/send.hpp"
#include "platform/sim/webview.hpp"
#include "app/tests/support/node_tasks.hpp"

namespace kestrune::app::auth {
namespace {

namespace asio = boost::asio;
namespace viewer_auth = core::service::auth;
using core::connection::Node;
using core::connection::Session;
using core::connection::SocketAddress;
using core::service::wire::Message;
using core::service::wire::SecretKind;
using namespace std::chrono_literals;

// Real time, unlike the manual clock that drives the approval timers. It only bounds how long a
// test may block before it fails.
constexpr auto kWaitLimit = 10s;
// A label handed to the wait, not the address of the viewer, which connects over loopback. The
// throttle, the log fields and the request event are checked under this text.
constexpr std::string_view kPeer = "10.0.0.9:4000";


// The viewer's side of one proof; then, when it failed, the host's next word.
asio::awaitable<viewer_auth::AuthReply> viewer_proves(Session& s, SecretKind kind, std::string password) {
  // Runs start, the host's reply and finish in that order, since each step uses what the one
  // before produced. If the host answers with something other than a PAKE reply, that answer is
  // returned as it is.
  auto state = co_await viewer_auth::start_pake(s, kind, "", std::move(password));
  if (!state) co_return viewer_auth::reply::Closed{};
  auto r = co_await viewer_auth::recv_reply(s);
  auto* reply = std::get_if<viewer_auth::reply::PakeReply>(&r);
  if (!reply) co_return r;
  auto done = co_await viewer_auth::finish_pake(s, std::move(*state), reply->yb, reply->tag);
  // This Ok is made here once the proof checks out on the viewer's side; it is not a message read
  // from the host.
  if (done && *done) co_return viewer_auth::reply::Ok{};
  auto next = co_await viewer_auth::recv_reply(s);
  co_return next;
}

// Holds two connected nodes and the shell and state that the host's wait needs. A test calls
// start, which leaves the wait asleep on its timers, then acts as the viewer or the user and reads
// outcome.
class AwaitApproval : public ::testing::Test {
 protected:
  AwaitApproval() : relay_(io_) {
    // The socket only reserves a loopback port, chosen by the system through port 0, for the nodes
    // to be given. Nothing here reads from it or runs io_.
    relay_.open(asio::ip::udp::v4());
    relay_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    states_.manage(state::AppState::create());
    app_.shell = &sim_;
    app_.bridge = &bridge_;
    app_.states = &states_;
    // The throttle and the window count are reached through free functions and so outlive a
    // fixture. They are reset before and after each test, or one test's failures would count in
    // the next.
    auth_throttle().reset();
    open_approval_windows().store(0);
    // Events can arrive on a runtime thread while the test thread reads them, so the list is
    // written under the lock and events() returns a copy.
    sim_.listen("session", [this](const std::string& payload) {
      std::scoped_lock lock(mu_);
      events_.push_back(payload);
    });
    // Different seeds give the two nodes different identities.
    host_node_ = bind(61);
    viewer_node_ = bind(62);
    auto session = run(viewer_node_->connect_direct(host_node_->local_addr(), std::nullopt, false));
    if (!session) throw std::runtime_error(core::connection::connect_error_text(session.error()));
    viewer_.emplace(std::move(session).value());
    // The viewer's connect has completed by now, so the host picks up the session that this
    // connect produced.
    auto incoming = run(host_node_->next_incoming());
    if (!incoming) throw std::runtime_error("no incoming session");
    host_.emplace(std::move(*incoming));
  }
  ~AwaitApproval() override {
    auth_throttle().reset();
    open_approval_windows().store(0);
    // The runtime is declared before the sessions and nodes and would be destroyed after them.
    // Shutting it down here stops running tasks while what they refer to still exists.
    rt_.shutdown();
  }

  std::shared_ptr<core::connection::Node> bind(std::uint8_t seed) {
    return app::testing::bind_seeded_node("approval-test", seed, relay_.local_endpoint().port(), rt_);
  }

  template <class T>
  std::future<std::optional<T>> launch(asio::awaitable<T> task) {
    return app::testing::launch_on(rt_, std::move(task));
  }
  template <class T>
  T finish(std::future<std::optional<T>>& f) {
    return app::testing::finish_within(f, kWaitLimit);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread while the task runs on the runtime's threads, so it is meant for
    // steps that finish without further action by the test.
    auto f = launch(std::move(task));
    return finish(f);
  }

  state::AppState& st() { return states_.get<state::AppState>(); }

  // The host waits for the user; `permanent` is the configured connect password.
  void start(std::string permanent = "") {
    st().settings->with([&](core::config::Config& c) { c.connect_password = permanent; });
    // The permanent password is listed even when it is empty, so the wait is also exercised with
    // an empty candidate.
    std::vector<std::string> candidates{st().session_password->get(), permanent};
    waited_ = launch(await_approval(std::string(kPeer), std::move(candidates), st().session_password->get(), *host_,
                                    app_, clock_));
    // Returning only once the wait is asleep means that a later advance of the clock meets timers
    // that are already set.
    park();
  }
  // Bounded wait until the wait sleeps on its two timers.
  void park() {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (clock_.pending_timers() != 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_.pending_timers(), 2u);
  }
  ApprovalOutcome outcome() { return finish(waited_); }

  viewer_auth::AuthReply prove(SecretKind kind, std::string password) {
    return run(viewer_proves(*viewer_, kind, std::move(password)));
  }
  // Sends a password in the clear and blocks for the host's answer. Tests use it for passwords
  // that are turned down; an accepted one is sent directly and seen through outcome.
  Message plain(std::string password) {
    EXPECT_TRUE(run(core::service::send_message(*viewer_, Message{Message::Auth{std::move(password)}})));
    auto got = run(viewer_->recv());
    if (!got) throw std::runtime_error("closed");
    return Message::decode(*got).value();
  }
  std::vector<std::string> events() {
    std::scoped_lock lock(mu_);
    return events_;
  }

  // The wait takes the clock and the host session by reference, so these members have to outlast
  // it.
  core::runtime::ManualClock clock_;
  core::runtime::Runtime rt_{3, 1};
  asio::io_context io_;
  asio::ip::udp::socket relay_;
  platform::sim::SimShell sim_;
  shell::Bridge bridge_{sim_, shell::command_authority(), "k"};
  state::StateManager states_;
  shell::AppHandle app_;
  std::shared_ptr<Node> host_node_;
  std::shared_ptr<Node> viewer_node_;
  std::optional<Session> viewer_;
  std::optional<Session> host_;
  std::future<std::optional<ApprovalOutcome>> waited_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(AwaitApproval, AFourthRequestWithThreeWindowsOpenIsRefusedWithoutAWindow) {
  core::log::CaptureSink logs;
  // Sets the count directly instead of opening three windows; the next request is then the fourth.
  open_approval_windows().store(3);
  std::vector<std::string> none;
  // Uses run and not start, because a refused request never sleeps on timers. A default
  // ApprovalOutcome is a refusal.
  EXPECT_EQ(run(await_approval(std::string(kPeer), none, "", *host_, app_, clock_)), ApprovalOutcome{});
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, kAuthLogTarget, kPopupCapLog,
                            {{"peer", std::string(kPeer)}, {"limit", "3"}}));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(sim_.opened().empty());
  EXPECT_EQ(st().pending_approvals->with([](auto& t) { return t.size(); }), 0u);
}

TEST_F(AwaitApproval, TheOneTimePasswordProvedMeanwhileAdmitsWithFullRights) {
  st().session_password->set("abcd-efgh");
  start();
  ASSERT_EQ(sim_.opened().size(), 1u);
  EXPECT_EQ(sim_.opened()[0].label, approval_label(0));
  EXPECT_EQ(open_approval_windows().load(), 1u);
  // The first request of a fresh state has the id 0, which also appears in the window's label.
  EXPECT_EQ(events(), std::vector<std::string>{R"({"kind":"request","peer":"10.0.0.9:4000","sid":0,"detail":"wait"})"});
  EXPECT_TRUE(std::holds_alternative<viewer_auth::reply::Ok>(prove(SecretKind::otp, "abcd-efgh")));
  EXPECT_EQ(outcome(), (ApprovalOutcome{true, false}));
  // A one-time password that has been used is replaced, so it cannot admit a second viewer.
  EXPECT_NE(st().session_password->get(), "abcd-efgh");
  // An ending by proof has to clean up as one by the user's answer does: window, count and pending
  // entry all go.
  EXPECT_FALSE(sim_.window(approval_label(0)));
  EXPECT_EQ(open_approval_windows().load(), 0u);
  EXPECT_EQ(st().pending_approvals->with([](auto& t) { return t.size(); }), 0u);
}

TEST_F(AwaitApproval, AWrongProofIsAskedAgainWithTheKindsOnOffer) {
  struct Case {
    std::string permanent;
    std::vector<SecretKind> kinds;
  };
  // With no permanent password configured the host offers only the one-time kind; with one it
  // offers both, in this order.
  for (const auto& c : {Case{"", {SecretKind::otp}}, Case{"Perm anent", {SecretKind::otp, SecretKind::permanent}}}) {
    SCOPED_TRACE(c.permanent);
    st().session_password->set("abcd-efgh");
    start(c.permanent);
    const auto r = prove(SecretKind::otp, "wxyz-wxyz");
    auto* again = std::get_if<viewer_auth::reply::NeedSecret>(&r);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kinds, c.kinds);
    // The user lets it in, view only.
    respond_request(st(), st().approval_counter->load() - 1, true, true);
    EXPECT_EQ(outcome(), (ApprovalOutcome{true, true}));
    // Removes the wrong guess booked in this round, so the next one starts with no failures.
    auth_throttle().reset();
  }
}

TEST_F(AwaitApproval, TheUsersRefusalWinsOverItsViewOnlyChoice) {
  start();
  // The third argument is the decision and the fourth the view-only choice. A refusal yields the
  // plain default outcome, without the view-only mark.
  respond_request(st(), 0, false, true);
  EXPECT_EQ(outcome(), ApprovalOutcome{});
  // Nothing waits under the id any more.
  respond_request(st(), 0, true, false);
}

TEST_F(AwaitApproval, TheFifthWrongGuessRefusesAtOnce) {
  st().session_password->set("abcd-efgh");
  // Four failures are booked before the wait begins, so the single wrong proof below is the fifth.
  for (int i = 0; i < 4; ++i) throttle_record_failure(kPeer);
  start();
  // Started without waiting for its result, since the test is about how the host's wait ends and
  // not about what the viewer hears.
  auto proof = launch(viewer_proves(*viewer_, SecretKind::otp, "wxyz-wxyz"));
  EXPECT_EQ(outcome(), ApprovalOutcome{});
  EXPECT_EQ(auth_throttle().failures_of(kPeer), std::optional<std::uint32_t>(5));
  EXPECT_EQ(open_approval_windows().load(), 0u);
}

TEST_F(AwaitApproval, AnEmptyPlainPasswordIsAskedAgainAndBooksNothing) {
  start();
  EXPECT_TRUE(plain("").is<Message::NeedPassword>());
  // No value means that the throttle has no failure on record for this peer, so an empty password
  // costs nothing while the wrong one below counts as 1.
  EXPECT_EQ(auth_throttle().failures_of(kPeer), std::nullopt);
  EXPECT_TRUE(plain("wrong one").is<Message::NeedPassword>());
  EXPECT_EQ(auth_throttle().failures_of(kPeer), std::optional<std::uint32_t>(1));
  respond_request(st(), 0, false, false);
  EXPECT_EQ(outcome(), ApprovalOutcome{});
}

TEST_F(AwaitApproval, ASwitchedOffPermanentPasswordPassesNeitherWayWhileTheOneTimeOneDoes) {
  // Thirty failures switch the permanent password off, which the assertion confirms before the
  // wait starts.
  for (int i = 0; i < 30; ++i) throttle_permanent_failure();
  ASSERT_TRUE(permanent_password_off());
  st().session_password->set("abcd-efgh");
  start("Perm anent");
  EXPECT_TRUE(plain("Perm anent").is<Message::NeedPassword>());
  // The right permanent password is refused over both routes, in the clear above and as a proof
  // here, and the viewer is asked again each time.
  const auto r = prove(SecretKind::permanent, "Perm anent");
  EXPECT_TRUE(std::holds_alternative<viewer_auth::reply::NeedSecret>(r));
  // A zero wait only looks at the state: the approval is still open after both refusals.
  EXPECT_EQ(waited_.wait_for(0s), std::future_status::timeout);
  // The password was set in lower case and is sent in upper case, so the comparison must ignore
  // case.
  ASSERT_TRUE(run(core::service::send_message(*viewer_, Message{Message::Auth{"ABCD-EFGH"}})));
  EXPECT_EQ(outcome(), (ApprovalOutcome{true, false}));
  EXPECT_NE(st().session_password->get(), "abcd-efgh");
}

TEST_F(AwaitApproval, SixtySecondsWithoutAnAttemptRefuseWithTheDebugLine) {
  core::log::CaptureSink logs;
  start();
  clock_.advance(59s);
  // Finding both timers still pending after 59 seconds shows that neither has fired; the next
  // second reaches 60.
  park();
  EXPECT_EQ(waited_.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(outcome(), ApprovalOutcome{});
  EXPECT_TRUE(logs.contains(core::log::Level::Debug, kAuthLogTarget, kIdleTimeoutLog, {{"peer", std::string(kPeer)}}));
  EXPECT_FALSE(sim_.window(approval_label(0)));
}

TEST_F(AwaitApproval, AttemptsEveryFiftySecondsRefuseAtTwoMinutesWithTheWarning) {
  core::log::CaptureSink logs;
  start();
  // Attempts come at 50 and 100 seconds, and each restarts the idle limit, moving it to 110 and
  // then 160. The total limit of 120 is not moved, so the advances of 19 and 1 seconds below land
  // at 119 and 120.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(50s);
    park();
    EXPECT_TRUE(plain("").is<Message::NeedPassword>());
    // The host sets its timers again after handling the message, so the clock may move on only
    // once both are back.
    park();
  }
  clock_.advance(19s);
  park();
  EXPECT_EQ(waited_.wait_for(0s), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(outcome(), ApprovalOutcome{});
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, kAuthLogTarget, kAbsoluteTimeoutLog, {{"peer", std::string(kPeer)}}));
  // The idle line has to be absent, which shows that the total limit ended the wait.
  EXPECT_EQ(logs.count(core::log::Level::Debug, kAuthLogTarget, kIdleTimeoutLog), 0u);
}

// Stopping the node (going online again, going offline, signing out) drops
// the host task in the middle of its wait: the frame's guard takes the entry
// out, closes the window and lowers the count, so three such drops in a row
// leave the next viewer a window of its own.
TEST_F(AwaitApproval, AWaitDroppedWithItsTaskLeavesNoEntryWindowOrCount) {
  std::vector<std::string> none;
  // Each round opens one request, so the round number is also the request's id: 0, 1, 2, and then
  // 3 for the last start.
  for (std::uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The lambda captures nothing and takes its arguments as parameters, so the coroutine frame
    // holds its own copies of the list and the app handle and does not depend on the lambda
    // object.
    auto waiting = [](std::vector<std::string> c, Session& s, shell::AppHandle app,
                      core::runtime::Clock& clock) -> core::runtime::Task<> {
      (void)co_await await_approval(std::string(kPeer), std::move(c), "", s, app, clock);
    };
    auto task = host::TaskHandle::spawn(core::runtime::executor(rt_), waiting(none, *host_, app_, clock_));
    // Makes sure that the abort hits the wait while it is suspended with its window open, not
    // before it has begun.
    park();
    ASSERT_TRUE(sim_.window(approval_label(round)));
    EXPECT_EQ(open_approval_windows().load(), 1u);
    EXPECT_EQ(st().pending_approvals->with([](auto& t) { return t.size(); }), 1u);
    task.abort();
    // An abort only asks for the end; joining waits until the task is gone, so the checks below do
    // not race with its clean-up. Because run blocks, the captured references stay valid.
    run([&]() -> asio::awaitable<bool> {
      co_await task.join();
      co_return true;
    }());
    EXPECT_FALSE(sim_.window(approval_label(round)));
    EXPECT_EQ(open_approval_windows().load(), 0u);
    EXPECT_EQ(st().pending_approvals->with([](auto& t) { return t.size(); }), 0u);
  }
  core::log::CaptureSink logs;
  start();
  EXPECT_TRUE(sim_.window(approval_label(3)));
  // Had the dropped waits left their count at three, this fourth request would have been refused
  // with the cap warning.
  EXPECT_EQ(logs.count(core::log::Level::Warn, kAuthLogTarget, kPopupCapLog), 0u);
  respond_request(st(), 3, false, false);
  EXPECT_EQ(outcome(), ApprovalOutcome{});
}

// A viewer that gives up says Bye: the wait ends at once as for a peer that
// left, and its window goes with it.
TEST_F(AwaitApproval, AViewersByeEndsTheWaitAndClosesTheWindow) {
  start();
  ASSERT_TRUE(sim_.window(approval_label(0)));
  ASSERT_TRUE(run(core::service::send_message(*viewer_, Message{Message::Bye{}})));
  EXPECT_EQ(outcome(), ApprovalOutcome{});
  EXPECT_FALSE(sim_.window(approval_label(0)));
  EXPECT_EQ(open_approval_windows().load(), 0u);
}

TEST_F(AwaitApproval, APeerThatLeavesEndsTheWaitAsARefusal) {
  start();
  run([&]() -> asio::awaitable<bool> {
    // Takes the session out of the host node's table under the state lock, so the wait loses its
    // peer without any message from the viewer.
    auto state = co_await lock_state(core_of(*host_node_));
    state->sessions.erase(host_->id());
    co_return true;
  }());
  EXPECT_EQ(outcome(), ApprovalOutcome{});
}

}  // namespace
}  // namespace kestrune::app::auth
