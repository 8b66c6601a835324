#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrune-core/forward/channel.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/service/wire/term_fwd_msgs.hpp"
#include "forward_harness.hpp"

namespace kestrune::core::forward {
namespace {

using testing::ForwardHarness;
using testing::only;
using testing::TargetServer;
using boost::asio::ip::tcp;
using service::wire::DataMsg;
using namespace std::chrono_literals;
namespace wire = service::wire;
using Ev = ForwardAccessEvent;

constexpr std::string_view kDenied = "view-only";

// Holds every connect until released; released ones go to `target`.
struct Gate {
  std::shared_ptr<runtime::Notify> open = std::make_shared<runtime::Notify>();
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  void release() {
    released->store(true);
    open->notify_all();
  }
  Connect connect(tcp::endpoint target) const {
    return [open = open, released = released, target](std::string) -> runtime::Task<ConnectOutcome> {
      while (!released->load()) co_await open->notified();
      // Hands the permit on to the next connect that waits.
      open->notify_all();
      co_return co_await testing::connect_to(target);
    };
  }
};

Connect direct(tcp::endpoint target) {
  return [target](std::string service) -> runtime::Task<ConnectOutcome> {
    if (service == "nowhere") co_return err(std::string("unreachable"));
    co_return co_await testing::connect_to(target);
  };
}

// Sends a word through a local connection and reads it back from the echo.
void ping(tcp::socket& app) {
  const std::string word = "ping";
  ASSERT_TRUE(testing::write_all(app.native_handle(), as_bytes(word)));
  EXPECT_EQ(as_text(testing::read_exactly(app.native_handle(), word.size())), word);
}

bool all_acks_for(const std::vector<DataMsg>& log, std::uint32_t id) {
  return !log.empty() && std::all_of(log.begin(), log.end(), [&](const DataMsg& m) {
    const auto* a = std::get_if<wire::FwdAck>(&m);
    return a && a->id == id;
  });
}

void repeated_open_while_connecting_is_ignored_then_only_acknowledged() {
  TargetServer echo(TargetServer::echo);
  Gate gate;
  {
    ForwardHarness h({}, gate.connect(echo.endpoint()));
    auto app = h.open_local("echo");
    ASSERT_TRUE(testing::eventually([&] { return h.connects() == 1; }));
    h.settle();
    EXPECT_EQ(only<wire::FwdOpen>(h.sent_by_client()), (std::vector<wire::FwdOpen>{{1, "echo"}}));
    h.advance(500ms);
    ASSERT_TRUE(testing::eventually([&] { return only<wire::FwdOpen>(h.sent_by_client()).size() == 2; }));
    h.settle();
    // The opener asks again; the host's connect is still running.
    EXPECT_EQ(only<wire::FwdOpen>(h.sent_by_client()).size(), 2u);
    EXPECT_EQ(h.connects(), 1);
    EXPECT_TRUE(h.sent_by_host().empty());
    EXPECT_TRUE(h.host_events().empty());

    gate.release();
    ASSERT_TRUE(testing::eventually([&] { return !h.host_events().empty() && !h.client_events().empty(); }));
    h.settle();
    EXPECT_EQ(h.host_events(), (std::vector<Ev>{{Ev::Open{"echo", 1}}}));
    EXPECT_EQ(h.client_events(), (std::vector<Ev>{{Ev::Open{"echo", 1}}}));
    ping(app);

    // Once the channel exists, a repeated open only makes the host acknowledge.
    h.settle();
    h.forget_sent();
    h.to_host(wire::FwdOpen{1, "echo"});
    ASSERT_TRUE(testing::eventually([&] { return !h.sent_by_host().empty(); }));
    h.settle();
    EXPECT_TRUE(all_acks_for(h.sent_by_host(), 1));
    EXPECT_EQ(h.connects(), 1);
    EXPECT_EQ(h.host_events().size(), 1u);
    h.end();
  }
  gate.release();
}

void reused_or_refused_id_is_answered_closed_without_event() {
  TargetServer echo(TargetServer::echo);
  ForwardHarness h({}, direct(echo.endpoint()));
  h.to_host(wire::FwdOpen{7, "nowhere"});
  ASSERT_TRUE(testing::eventually([&] { return !h.host_events().empty(); }));
  h.settle();
  EXPECT_EQ(h.host_events(), (std::vector<Ev>{{Ev::Refused{"nowhere", "unreachable", 7}}}));
  EXPECT_EQ(only<wire::FwdClose>(h.sent_by_host()),
            (std::vector<wire::FwdClose>{{7, wire::kCloseImmediately, "unreachable"}}));

  // An id whose channel ran and closed.
  h.start_ticking();
  {
    auto app = h.open_local("echo");
    ping(app);
    app.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(testing::read_to_end(app.native_handle()).clean_end);
  }
  ASSERT_TRUE(testing::eventually([&] { return h.host_events().size() == 3; }));
  h.stop_ticking();
  h.settle();
  EXPECT_EQ(h.host_events().back(), (Ev{Ev::Close{std::string(kReasonClosed), 1}}));

  h.forget_sent();
  h.to_host(wire::FwdOpen{7, "nowhere"});
  h.to_host(wire::FwdOpen{1, "echo"});
  ASSERT_TRUE(testing::eventually([&] { return h.sent_by_host().size() >= 2; }));
  h.settle();
  EXPECT_EQ(h.sent_by_host(), (std::vector<DataMsg>{wire::FwdClose{7, wire::kCloseImmediately, "closed"},
                                                   wire::FwdClose{1, wire::kCloseImmediately, "closed"}}));
  EXPECT_EQ(h.host_events().size(), 3u);
  EXPECT_EQ(h.connects(), 2);
}

void sixty_fifth_local_connection_is_refused_limit() {
  TargetServer echo(TargetServer::echo);
  Gate gate;
  {
    ForwardHarness h({}, gate.connect(echo.endpoint()));
    std::vector<tcp::socket> apps;
    for (int i = 0; i < 64; ++i) apps.push_back(h.open_local("echo"));
    ASSERT_TRUE(testing::eventually([&] { return only<wire::FwdOpen>(h.sent_by_client()).size() >= 64; }));
    h.settle();
    ASSERT_EQ(only<wire::FwdOpen>(h.sent_by_client()).size(), 64u);
    h.forget_sent();

    auto extra = h.open_local("echo");
    ASSERT_TRUE(testing::eventually([&] { return !h.client_events().empty(); }));
    h.settle();
    EXPECT_EQ(h.client_events(), (std::vector<Ev>{{Ev::Refused{"echo", std::string(kReasonLimit), 0}}}));
    EXPECT_TRUE(only<wire::FwdOpen>(h.sent_by_client()).empty());
    // Closed at once: the application reads the end without sending anything.
    EXPECT_TRUE(testing::read_to_end(extra.native_handle()).clean_end);
    h.end();
  }
  gate.release();
}

void host_counts_pending_opens_towards_the_limit() {
  TargetServer echo(TargetServer::echo);
  Gate gate;
  {
    ForwardHarness h({}, gate.connect(echo.endpoint()));
    for (std::uint32_t id = 1; id <= 64; ++id) h.to_host(wire::FwdOpen{id, "echo"});
    ASSERT_TRUE(testing::eventually([&] { return h.connects() == 64; }));
    h.to_host(wire::FwdOpen{65, "echo"});
    ASSERT_TRUE(testing::eventually([&] { return !h.host_events().empty(); }));
    h.settle();
    EXPECT_EQ(h.host_events(), (std::vector<Ev>{{Ev::Refused{"echo", std::string(kReasonLimit), 65}}}));
    EXPECT_EQ(only<wire::FwdClose>(h.sent_by_host()),
              (std::vector<wire::FwdClose>{{65, wire::kCloseImmediately, std::string(kReasonLimit)}}));
    EXPECT_EQ(h.connects(), 64);
    h.end();
  }
  gate.release();
}

void connect_slower_than_twelve_seconds_is_lost_and_later_answers_ignored() {
  TargetServer echo(TargetServer::echo);
  Gate gate;
  {
    ForwardHarness h({}, gate.connect(echo.endpoint()));
    auto app = h.open_local("echo");
    ASSERT_TRUE(testing::eventually([&] { return h.connects() == 1; }));
    h.settle();
    // The open goes out again every 500 ms while nobody answers; each step
    // waits for its repetition, so a slow task cannot merge two of them.
    for (std::size_t i = 1; i <= 23; ++i) {
      h.advance(500ms);
      ASSERT_TRUE(testing::eventually([&] { return only<wire::FwdOpen>(h.sent_by_client()).size() == i + 1; }));
    }
    h.advance(499ms);
    EXPECT_TRUE(h.client_events().empty());
    h.advance(1ms);
    ASSERT_TRUE(testing::eventually([&] { return !h.client_events().empty(); }));
    EXPECT_EQ(h.client_events(), (std::vector<Ev>{{Ev::Refused{"echo", std::string(kReasonLost), 1}}}));
    // The client dropped the channel: its application reads the end.
    EXPECT_TRUE(testing::read_to_end(app.native_handle()).clean_end);

    h.forget_sent();
    gate.release();
    ASSERT_TRUE(testing::eventually([&] { return !only<wire::FwdAck>(h.sent_by_host()).empty(); }));
    h.settle();
    EXPECT_EQ(h.host_events(), (std::vector<Ev>{{Ev::Open{"echo", 1}}}));
    h.advance(1000ms);
    h.advance(1000ms);
    EXPECT_TRUE(h.sent_by_client().empty());
    EXPECT_EQ(h.client_events().size(), 1u);
    h.end();
  }
  gate.release();
}

void data_for_unknown_id_gets_no_answer() {
  TargetServer echo(TargetServer::echo);
  ForwardHarness h({}, direct(echo.endpoint()));
  const Bytes some = {1, 2, 3};
  for (auto to : {&ForwardHarness::to_host, &ForwardHarness::to_client}) {
    (h.*to)(wire::FwdData{999, 0, some});
    (h.*to)(wire::FwdAck{999, 1, {3}, 512});
    (h.*to)(wire::FwdClose{999, 4, "closed"});
    (h.*to)(wire::FwdClose{999, wire::kCloseImmediately, "closed"});
  }
  ASSERT_TRUE(testing::eventually([&] { return !h.sent_by_host().empty() && !h.sent_by_client().empty(); }));
  h.settle();
  h.advance(1000ms);
  // Only the sequenced close is answered, by an acknowledgement of it alone,
  // so that a peer whose last close lost its acknowledgement stops resending.
  const std::vector<DataMsg> ack_of_close{wire::FwdAck{999, 5, {}, 0}};
  EXPECT_EQ(h.sent_by_host(), ack_of_close);
  EXPECT_EQ(h.sent_by_client(), ack_of_close);
  EXPECT_TRUE(h.host_events().empty());
  EXPECT_TRUE(h.client_events().empty());
}

void access_check_turning_ends_every_channel_within_a_second() {
  TargetServer echo(TargetServer::echo);
  ForwardHarness h({}, direct(echo.endpoint()));
  h.start_ticking();
  std::vector<tcp::socket> apps;
  for (int i = 0; i < 3; ++i) {
    apps.push_back(h.open_local("echo"));
    ping(apps.back());
  }
  const std::uint64_t denied_at = h.now_ms();
  h.deny(kDenied);
  ASSERT_TRUE(testing::eventually([&] { return h.client_events().size() == 6 && h.host_events().size() == 6; }));
  EXPECT_LE(h.last_event_ms(), denied_at + 1000 + 100);
  std::vector<Ev> closed;
  for (std::uint32_t id = 1; id <= 3; ++id) closed.push_back(Ev{Ev::Close{std::string(kDenied), id}});
  for (const auto& events : {h.client_events(), h.host_events()}) {
    EXPECT_TRUE(std::is_permutation(events.begin() + 3, events.end(), closed.begin(), closed.end()))
        << ::testing::PrintToString(events);
  }
  for (auto& app : apps) EXPECT_TRUE(testing::read_to_end(app.native_handle()).clean_end);

  auto late = h.open_local("echo");
  ASSERT_TRUE(testing::eventually([&] { return h.client_events().size() == 7; }));
  EXPECT_EQ(h.client_events().back(), (Ev{Ev::Refused{"echo", std::string(kDenied), 4}}));
  EXPECT_EQ(h.host_events().back(), (Ev{Ev::Refused{"echo", std::string(kDenied), 4}}));
}

void closed_session_queue_ends_the_task_with_session_for_every_channel() {
  TargetServer echo(TargetServer::echo);
  ForwardHarness h({}, direct(echo.endpoint()));
  h.start_ticking();
  auto a = h.open_local("echo");
  auto b = h.open_local("echo");
  ping(a);
  ping(b);
  h.stop_ticking();
  h.settle();
  h.client_outgoing().close();
  const std::string more = "more";
  ASSERT_TRUE(testing::write_all(a.native_handle(), as_bytes(more)));
  ASSERT_TRUE(testing::eventually([&] { return h.client_ended(); })) << "the client task still runs";
  // The two opens are confirmed in either order; the ends come in id order.
  auto events = h.client_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::is_permutation(events.begin(), events.begin() + 2,
                                  std::vector<Ev>{{Ev::Open{"echo", 1}}, {Ev::Open{"echo", 2}}}.begin()));
  EXPECT_EQ(events[2], (Ev{Ev::Close{std::string(kReasonSession), 1}}));
  EXPECT_EQ(events[3], (Ev{Ev::Close{std::string(kReasonSession), 2}}));
}

void ids_beyond_the_seen_limit_are_refused_closed() {
  TargetServer echo(TargetServer::echo);
  ForwardHarness h({}, direct(echo.endpoint()));
  h.deny(kDenied);
  // Each open refused by the access check is an id seen.
  for (std::uint32_t id = 1; id <= kMaxSeenIds; ++id) {
    while (h.host_incoming().try_send(wire::FwdOpen{id, "echo"}) == runtime::TrySend::Full) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(testing::eventually([&] { return h.host_events().size() == kMaxSeenIds; }, 60s));
  h.settle();
  h.forget_sent();
  h.deny(std::nullopt);
  h.to_host(wire::FwdOpen{kMaxSeenIds + 1, "echo"});
  ASSERT_TRUE(testing::eventually([&] { return !h.sent_by_host().empty(); }));
  h.settle();
  EXPECT_EQ(h.sent_by_host(), (std::vector<DataMsg>{wire::FwdClose{kMaxSeenIds + 1, wire::kCloseImmediately, "closed"}}));
  EXPECT_EQ(h.host_events().size(), kMaxSeenIds);
  EXPECT_EQ(h.connects(), 0);
}

struct EdgeCase {
  const char* name;
  void (*run)();
};

const EdgeCase kEdgeCases[] = {
    {"RepeatedOpenWhileConnectingIsIgnoredThenOnlyAcknowledged",
     repeated_open_while_connecting_is_ignored_then_only_acknowledged},
    {"ReusedOrRefusedIdIsAnsweredClosedWithoutEvent", reused_or_refused_id_is_answered_closed_without_event},
    {"SixtyFifthLocalConnectionIsRefusedLimit", sixty_fifth_local_connection_is_refused_limit},
    {"HostCountsPendingOpensTowardsTheLimit", host_counts_pending_opens_towards_the_limit},
    {"ConnectSlowerThanTwelveSecondsIsLostAndLaterAnswersIgnored",
     connect_slower_than_twelve_seconds_is_lost_and_later_answers_ignored},
    {"DataForUnknownIdGetsNoAnswer", data_for_unknown_id_gets_no_answer},
    {"AccessCheckTurningEndsEveryChannelWithinASecond", access_check_turning_ends_every_channel_within_a_second},
    {"IdsBeyondTheSeenLimitAreRefusedClosed", ids_beyond_the_seen_limit_are_refused_closed},
    {"ClosedSessionQueueEndsTheTaskWithSessionForEveryChannel",
     closed_session_queue_ends_the_task_with_session_for_every_channel},
};

class ForwardEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(ForwardEdgeCase, Holds) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Table, ForwardEdgeCase, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::core::forward
