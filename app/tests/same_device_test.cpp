// Same-device pre-authorisation over a membership table of the test's own,
// and one turn of the approval wait over a real session on the manual clock.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/auth/approval_wait.hpp"
#include "app/auth/same_device.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/service/send.hpp"
#include "platform/sim/clock.hpp"
#include "app/tests/support/node_tasks.hpp"

namespace kestrune::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Real time, a guard against hangs; the deadlines under test run on the manual clock.
constexpr auto kWaitLimit = 10s;

// The authorised-device table as the connection task will keep it.
struct MembershipTable : host::DeviceMembership {
  // Held while `with_device` runs its callback, and not recursive, so a callback must not call
  // back into the table.
  std::mutex mu;
  std::map<host::DeviceKey, host::DeviceEntryView> entries;

  // The callback gets null for an unknown device. The pointer is good only during the call,
  // because the entry may change or go once the lock is released.
  void with_device(const host::DeviceKey& key, const std::function<void(const host::DeviceEntryView*)>& f) override {
    std::scoped_lock lock(mu);
    auto it = entries.find(key);
    f(it == entries.end() ? nullptr : &it->second);
  }
  // Removes just the one session; the entry and its recent authorisation stay. An unknown key gets
  // an empty entry from the index operator.
  void remove_member(const host::DeviceKey& key, std::uint64_t sid) override {
    std::scoped_lock lock(mu);
    std::erase_if(entries[key].members, [&](const host::MemberSession& m) { return m.sid == sid; });
  }
  // Drops the whole entry, so the recent authorisation is forgotten along with the members.
  void disconnect_peer(const host::DeviceKey& key) {
    std::scoped_lock lock(mu);
    entries.erase(key);
  }
};

TEST(SameDeviceTest, MembersAndRecentAuthorisations) {
  using P = host::Preauthorization;
  platform::sim::ManualClock clock;
  // Moves away from the clock's start, so an authorisation 200 s in the past still has a valid
  // time.
  clock.advance(1000s);
  host::SessionRegistry registry;
  MembershipTable table;
  host::DeviceKey key{};
  key[0] = 1;

  EXPECT_EQ(host::same_device_preauthorized(key, registry, table, clock), P::No);

  // A live full-control session of the device.
  registry.insert(10, host::new_registry_entry("p", 0, false, false));
  // The `false` is the view-only flag as it stood at admission; the steps below set it against the
  // registry's own flag.
  table.entries[key].members.push_back({10, false});
  EXPECT_EQ(host::same_device_preauthorized(key, registry, table, clock), P::WithControl);
  // Switched to view-only since: the registry's flag counts.
  registry.set_view_only(10, true);
  EXPECT_EQ(host::same_device_preauthorized(key, registry, table, clock), P::ViewOnly);
  // Its registry entry gone: the flag stored at admission counts.
  registry.remove_session(10, "p");
  EXPECT_EQ(host::same_device_preauthorized(key, registry, table, clock), P::WithControl);
  // With no members left, the cases below are decided by the recent authorisation alone.
  table.remove_member(key, 10);

  struct Case {
    std::chrono::milliseconds age;
    bool view_only;
    P expected;
  };
  // An authorisation counts for less than 90 s: 89.999 s is still accepted and exactly 90 s is
  // not. Within that time its own flag chooses between control and viewing.
  const Case cases[] = {
      {89s, false, P::WithControl}, {89s + 999ms, true, P::ViewOnly}, {90s, false, P::No}, {200s, true, P::No}};
  for (const auto& c : cases) {
    table.entries[key].recent = host::RecentAuthorization{clock.now() - c.age, c.view_only};
    EXPECT_EQ(host::same_device_preauthorized(key, registry, table, clock), c.expected) << c.age.count();
  }
  // At 10 s old this would still count, so the `No` below comes from the disconnect.
  table.entries[key].recent = host::RecentAuthorization{clock.now() - 10s, false};
  table.disconnect_peer(key);
  EXPECT_EQ(host::same_device_preauthorized(key, registry, table, clock), P::No);
}


// Sets up a real session between two nodes on this machine and holds both ends. Each turn waits on
// the host's end for an answer, a message or the deadline; the test causes one of these and looks
// at how the turn ended.
class ApprovalTurnTest : public ::testing::Test {
 protected:
  ApprovalTurnTest() : relay_(io_) {
    relay_.open(asio::ip::udp::v4());
    // Port 0 lets the system pick a free port, and both nodes are told which it was, so this comes
    // before they are bound. Nothing in the fixture reads from the socket.
    relay_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    host_node_ = bind(71);
    viewer_node_ = bind(72);
    auto session = run(viewer_node_->connect_direct(host_node_->local_addr(), std::nullopt, false));
    // The constructor throws because gtest's fatal assertions return from the function and so
    // cannot be used in a constructor.
    if (!session) throw std::runtime_error(core::connection::connect_error_text(session.error()));
    viewer_.emplace(std::move(session).value());
    // The host's end turns up in its node's queue once the viewer has connected, hence this order.
    auto incoming = run(host_node_->next_incoming());
    if (!incoming) throw std::runtime_error("no incoming session");
    host_.emplace(std::move(*incoming));
    auto [tx, rx] = core::runtime::make_oneshot<state::ApprovalAnswer>();
    answer_tx_ = std::move(tx);
    answer_rx_ = std::move(rx);
    // Set once for the whole test and shared by all its turns, which is what makes the limit cover
    // several of them.
    deadline_ = clock_.now() + session_links::kAnswerDeadline;
  }
  // The runtime is declared before the nodes and sessions and would be destroyed after them, so it
  // is shut down here, while everything its tasks use still exists.
  ~ApprovalTurnTest() override { rt_.shutdown(); }

  std::shared_ptr<core::connection::Node> bind(std::uint8_t seed) {
    return app::testing::bind_seeded_node("turn-test", seed, relay_.local_endpoint().port(), rt_);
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
    auto f = launch(std::move(task));
    return finish(f);
  }
  std::future<std::optional<session_links::TurnResult>> turn() {
    // The task works with the fixture's own receiver and session, so a test finishes one turn
    // before it replaces the receiver or starts another.
    return launch(session_links::wait_for_answer(answer_rx_, clock_, deadline_, *host_));
  }
  void park() {
    // Waits until the turn has set its timer on the manual clock. Only then is the turn really
    // waiting, and what the test does next happens during the wait and not before it.
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (clock_.pending_timers() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_.pending_timers(), 1u);
  }

  core::runtime::ManualClock clock_;
  core::runtime::Runtime rt_{3, 1};
  asio::io_context io_;
  asio::ip::udp::socket relay_;
  std::shared_ptr<core::connection::Node> host_node_;
  std::shared_ptr<core::connection::Node> viewer_node_;
  std::optional<core::connection::Session> viewer_;
  std::optional<core::connection::Session> host_;
  core::runtime::OneshotSender<state::ApprovalAnswer> answer_tx_;
  core::runtime::OneshotReceiver<state::ApprovalAnswer> answer_rx_;
  core::runtime::MonoTime deadline_{};
};

TEST_F(ApprovalTurnTest, AnAnswerWinsOverADeadlinePassedAtTheSameMoment) {
  // Both outcomes are ready before the turn starts, 61 s being past the 60 s limit, so the result
  // shows which one is looked at first. There is no `park`, as this turn never has to wait.
  clock_.advance(61s);
  answer_tx_.send({true, true});
  auto f = turn();
  const auto r = finish(f);
  ASSERT_TRUE(std::holds_alternative<session_links::turn::Answer>(r));
  EXPECT_EQ(session_links::settle(r), (state::ApprovalAnswer{true, true}));
}

TEST_F(ApprovalTurnTest, PingsDoNotExtendTheDeadline) {
  // Each round uses up 25 s and is then ended by a ping, which leaves 10 s of the 60. If a ping
  // began the time anew, the last turn would not end after 10 s more and `finish` would give up.
  for (int i = 0; i < 2; ++i) {
    auto f = turn();
    park();
    clock_.advance(25s);
    ASSERT_TRUE(run(core::service::send_message(*viewer_, core::service::wire::Message{
                                                              core::service::wire::Message::Ping{}})));
    const auto r = finish(f);
    ASSERT_TRUE(std::holds_alternative<session_links::turn::PeerMessage>(r));
    EXPECT_EQ(session_links::settle(r), std::nullopt);  // dropped; another turn
  }
  auto f = turn();
  park();
  clock_.advance(10s);  // 60 s since the first turn began
  const auto r = finish(f);
  EXPECT_TRUE(std::holds_alternative<session_links::turn::DeadlinePassed>(r));
  // Silence until the deadline counts as a refusal, with both flags false.
  EXPECT_EQ(session_links::settle(r), (state::ApprovalAnswer{false, false}));
}

TEST_F(ApprovalTurnTest, APeerThatLeavesAndAClosedAnswerRefuseAtOnce) {
  {
    auto f = turn();
    park();
    // Replacing the sender destroys the old one, which closes its channel while the turn is
    // waiting on it.
    answer_tx_ = core::runtime::OneshotSender<state::ApprovalAnswer>{};  // closed without an answer
    const auto r = finish(f);
    EXPECT_TRUE(std::holds_alternative<session_links::turn::AnswerClosed>(r));
    EXPECT_EQ(session_links::settle(r), (state::ApprovalAnswer{false, false}));
  }
  // The first channel is closed for good, so the second part needs a new pair.
  auto [tx, rx] = core::runtime::make_oneshot<state::ApprovalAnswer>();
  answer_tx_ = std::move(tx);
  answer_rx_ = std::move(rx);
  auto f = turn();
  park();
  // Takes the session out of the host node's table under the node's own lock while the turn is
  // reading from it. The closure is a temporary and the coroutine uses its captures; `run` blocks
  // within the same expression, so the closure lives until the coroutine is done.
  run([&]() -> asio::awaitable<bool> {
    auto state = co_await lock_state(core_of(*host_node_));
    state->sessions.erase(host_->id());
    co_return true;
  }());
  // The clock was not moved, so the turn ended because of the lost session and not the deadline.
  const auto r = finish(f);
  EXPECT_TRUE(std::holds_alternative<session_links::turn::Unreadable>(r));
  // The second flag counts only with the first.
  EXPECT_EQ(session_links::settle(session_links::turn::Answer{{false, true}}), (state::ApprovalAnswer{false, false}));
}

}  // namespace
}  // namespace kestrune::app
