// The account link against the stand-in over real TLS on 127.0.0.1: the
// opening, the serving with its silence limit and pings, the back-off, the
// refusals, the guest road and the task's start and stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/account/guest_agent.hpp"
#include "app/account/relay_access.hpp"
#include "app/account/sign_out.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "link_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using namespace std::chrono_literals;
using core::log::Level;

// Adds ways to drive a single opening without the link task. They send token_, so signed_in comes
// first when the server is to accept the request.
class Link : public LinkFixture {
 protected:
  // open_socket to completion while the test may move the manual clock.
  std::future<Result<std::shared_ptr<api::WebSocket>, link::SocketError>> open(std::string base) {
    return launch(link::open_socket(app_, std::move(base), token_, std::string(link::kLinkPath)));
  }
  std::string open_error(std::string base) {
    // Blocks until the opening ends, so it suits only answers that come without the manual clock
    // moving; a time limit needs open() instead.
    auto r = run(link::open_socket(app_, std::move(base), token_, std::string(link::kLinkPath)));
    return r.ok() ? std::string("opened") : r.error().text;
  }
  void expect_waits(const std::vector<std::chrono::nanoseconds>& waits, const std::vector<std::string>& backoffs) {
    for (std::size_t i = 0; i < waits.size(); ++i) {
      // Each turn waits for the back-off, checks its timer and advances by exactly that wait,
      // which releases the next attempt. With waits of 1 s and 2 s the upgrade count is 1 at the
      // first turn and 2 at the second, so an extra or skipped attempt shows at once.
      ASSERT_TRUE(wait_backoff()) << "wait " << i << "\n" << log_.dump();
      EXPECT_EQ(pending_wait(), waits[i]) << "wait " << i;
      EXPECT_EQ(upgrades(), i + 1);
      auto records = log_.of_target(link::kTarget);
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().message, link::kNoLinkLog);
      // The log names the base wait without its jitter: a timer of 1.025 s is still logged as 1s.
      EXPECT_EQ(records.back().field("backoff"), backoffs[i]) << "wait " << i;
      clock_.advance(waits[i]);
    }
  }
};

TEST_F(Link, TheOpeningChecksTheServersAnswer) {
  signed_in("open@x.test");
  struct Case {
    std::string script;
    std::string error;
  };
  // A missing accept value gives the same text as a wrong one, while a refused upgrade is reported
  // with its status and path.
  for (const Case& c : {Case{"link-fault 1 bad-accept\n", "the server sent a bad WebSocket accept key"},
                        Case{"link-fault 1 no-accept\n", "the server sent a bad WebSocket accept key"},
                        Case{"link-fault 1 status 500\n", "the server answered 500 to the request of /v1/link"},
                        Case{"link-fault 1 status 401\n", "the server answered 401 to the request of /v1/link"}}) {
    script(c.script);
    EXPECT_EQ(open_error(standin_->base_url()), c.error) << c.script;
  }
  script("");
  // Slashes at the end of the configured server address must not reach the request target.
  EXPECT_EQ(open_error(standin_->base_url() + "//"), "opened");
  EXPECT_EQ(standin_->requests().back().target, "/v1/link") << "one slash before v1";
  auto upgrade = standin_->requests().back();
  EXPECT_EQ(upgrade.header("Authorization").value_or(""), "Bearer " + token_);
  EXPECT_EQ(upgrade.header("Sec-WebSocket-Version").value_or(""), "13");
  // 16 random bytes make 24 characters of base64.
  EXPECT_EQ(upgrade.header("Sec-WebSocket-Key").value_or("").size(), 24u);
  // A refused account client.
  EXPECT_EQ(open_error("ftp://nowhere"), "not a valid URL: ftp://nowhere/v1/link");
}

// An account client that cannot be made (its CA setting names no file): the
// opening fails with the client's own text in the unreachable form and sends nothing.
TEST_F(Link, AnAccountClientThatCannotBeMadeIsTheUnreachableText) {
  const auto env = app::testing::env_of({{std::string(api::kAccountCaFileEnv), (dir_ / "missing.pem").string()}});
  auto made = api::ClientSlot(env).get();
  ASSERT_FALSE(made.ok());
  state::StateManager states;
  states.manage(std::make_shared<api::ClientSlot>(env));
  // Only the client slot and the link settings are managed here, so both calls below have to work
  // without an account state.
  states.manage(settings_);
  shell::AppHandle app;
  app.states = &states;
  app.env = env;
  auto opened = run(link::open_socket(app, standin_->base_url(), "tok", std::string(link::kLinkPath)));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, api::error_text(api::Transport{made.error()}));
  EXPECT_TRUE(opened.error().text.starts_with(api::kUnreachablePrefix)) << opened.error().text;
  EXPECT_NE(opened.error().text.find(made.error()), std::string::npos);
  // No answer came, so there is no HTTP status to report.
  EXPECT_FALSE(opened.error().status);
  // One level up, the same failure arrives as an ordinary failed outcome with its text unchanged
  // and no socket.
  auto connected = run(link::connect(app, standin_->base_url(), "tok"));
  EXPECT_FALSE(connected.socket);
  EXPECT_EQ(connected.failure.kind, link::OutcomeKind::Failed);
  EXPECT_EQ(connected.failure.text, opened.error().text);
  EXPECT_TRUE(standin_->requests().empty());
}

// The first ping leaves exactly 10 s after the opening (not at the opening,
// not a moment before), the next one 10 s later.
TEST_F(Link, TheFirstPingLeavesTenSecondsAfterTheOpening) {
  signed_in("first-ping@x.test");
  const auto opened_at = clock_.now();
  start_link(app_);
  ASSERT_TRUE(wait_online());
  // The opening takes no manual time, so the instant read before the start is also the instant of
  // the opening.
  ASSERT_EQ(clock_.now(), opened_at);
  EXPECT_TRUE(frames_of(standin::FrameKind::Ping).empty()) << "no ping at the opening";
  // The ping at 10 s is due before the silence limit at 25 s, so it is the earliest deadline.
  ASSERT_TRUE(wait_for([&] { return clock_.next_deadline() == opened_at + link::kPingPeriod; }));
  // Stops one nanosecond short to show that the ping is not sent early; the single nanosecond
  // further down completes the period.
  clock_.advance(link::kPingPeriod - 1ns);
  // The ping timer is still set for its instant: nothing fired a moment early.
  EXPECT_EQ(clock_.next_deadline(), opened_at + link::kPingPeriod);
  EXPECT_TRUE(frames_of(standin::FrameKind::Ping).empty());
  clock_.advance(1ns);
  ASSERT_TRUE(wait_for([&] { return frames_of(standin::FrameKind::Ping).size() == 1; })) << log_.dump();
  // The timer is set again on the task's side after the ping has left, so this has to be waited
  // for.
  ASSERT_TRUE(wait_for([&] { return clock_.next_deadline() == opened_at + 2 * link::kPingPeriod; }));
  EXPECT_EQ(frames_of(standin::FrameKind::Ping).size(), 1u);
}

TEST_F(Link, AnUnansweredUpgradeTimesOutAtTwentySeconds) {
  signed_in("slow@x.test");
  script("link-fault 1 no-answer\n");
  auto pending = open(standin_->base_url());
  // The request must have arrived and its timer must be set before the clock moves. A limit set
  // after the advance would count from the later time, and 20 s would not reach it.
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.path() == "/v1/link"; }, kLinkWaitMs));
  ASSERT_TRUE(wait_for([&] { return clock_.pending_timers() >= 1; }));
  clock_.advance(19s);
  // Gives a limit that fires too early 50 ms of real time to show itself.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // 19 s and this one make the 20 s of the limit.
  clock_.advance(1s);
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the request of /v1/link timed out");
  EXPECT_FALSE(r.error().status);
}

TEST_F(Link, AWelcomedLinkGoesOnlineAndAfterItDropsIsRetriedAfterOneSecond) {
  signed_in("up@x.test");
  start_link(app_);
  ASSERT_TRUE(wait_online()) << log_.dump();
  EXPECT_EQ(requests_to("PUT", kDevicesCurrentPath), 1u) << "the registration before the upgrade";
  EXPECT_EQ(standin_->open_links(owner()), 1u);
  // The server's device frame reaches the account state.
  standin_->push_text(owner(), R"({"type":"device","device":{"id":"dev-from-link"}})");
  ASSERT_TRUE(wait_for([&] {
    return account().with([](Account::Fields& f) { return f.file.device_id; }) == std::optional<std::string>("dev-from-link");
  }));
  standin_->push_close(owner());
  ASSERT_TRUE(wait_backoff()) << log_.dump();
  EXPECT_EQ(log_count(link::kClosedLog), 1u);
  EXPECT_EQ(log_count(link::kNoLinkLog), 0u) << "a welcomed link that ends is no failure";
  // A welcomed link starts the back-off afresh, so its end is followed by the shortest wait.
  EXPECT_EQ(pending_wait(), 1s);
  // The registration's own record emits too; the link's changes come in order.
  auto events = link_events();
  // The registration repeats the current state in an event of its own. Dropping equal neighbours
  // leaves only the changes, in order.
  events.erase(std::unique(events.begin(), events.end()), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"connecting", "online", "offline"}));
  // The next attempt fails: it waits 2 s.
  script("link-fault 0 status 503\n");
  clock_.advance(1s);
  ASSERT_TRUE(wait_backoff()) << log_.dump();
  // The wait after the drop was the first step of 1 s, so this failure takes the second.
  EXPECT_EQ(pending_wait(), 2s);
  EXPECT_TRUE(log_.contains(Level::Info, link::kTarget, link::kNoLinkLog,
                            {{"error", "the server answered 503 to the request of /v1/link"}, {"backoff", "2s"}}));
}

// A wall clock offset and the share of the base wait it should add.
struct JitterCase {
  int nanos;
  double factor;
};

class LinkBackoffWaits : public Link, public ::testing::WithParamInterface<JitterCase> {};

TEST_P(LinkBackoffWaits, FailingAttemptsWaitLongerUpToThirtySeconds) {
  set_jitter_nanos(GetParam().nanos);
  signed_in("back@x.test");
  // With 0 the fault holds for every attempt of this test, where the scripts with 1 are used for a
  // single one.
  script("link-fault 0 status 500\n");
  start_link(app_);
  std::vector<std::chrono::nanoseconds> waits;
  // The base doubles from 1 s to 16 s and then stops at 30 s instead of 32 s. It stands twice in
  // the list to show that it stays there.
  for (int s : {1, 2, 4, 8, 16, 30, 30}) {
    const std::chrono::nanoseconds base = std::chrono::seconds(s);
    // The jitter is added on top of the capped base: 4 s with 0.025 waits 4.1 s, and 30 s with
    // 0.24975 waits 37.4925 s. Rounding to whole nanoseconds removes the error of the
    // floating-point product, since the timer is compared exactly.
    waits.push_back(base + std::chrono::nanoseconds(std::llround(static_cast<double>(s) * GetParam().factor * 1e9)));
  }
  expect_waits(waits, {"1s", "2s", "4s", "8s", "16s", "30s", "30s"});
}

// No jitter, a small one, and an offset above 1000 that shows the remainder being taken: 1999
// counts as 999, the largest share there is.
INSTANTIATE_TEST_SUITE_P(Jitter, LinkBackoffWaits,
                         ::testing::Values(JitterCase{0, 0.0}, JitterCase{100, 0.025}, JitterCase{1999, 0.24975}));

// The account server goes away and comes back as the same server (the
// stand-in keeps its state in a folder): the link's next attempt after the
// return, within its back-off, is welcomed with the same session and device.
TEST_F(Link, AServerThatStopsAndComesBackHasTheLinkBackWithinItsBackoff) {
  const auto state = dir_ / "server-state";
  const auto pki = standin_->ca_path().parent_path();  // the CA file the client reads
  // Zero lets the system choose a port at the first start. The chosen one is kept, so the server
  // returns at the address the session has stored.
  std::uint16_t port = 0;
  auto serve = [&] {
    // The old server has to be gone before the new one takes over its port and its state folder.
    standin_.reset();
    standin::Options o;
    o.state_dir = state;
    o.pki_dir = pki;
    o.listen = platform::IpEndpoint{platform::IpAddress::loopback_v4(), port};
    auto made = standin::AccountStandin::create(std::move(o));
    ASSERT_TRUE(made.ok()) << made.error();
    standin_ = std::move(made).value();
    standin_->start();
    port = standin_->port();
  };
  // Replaces the fixture's server before the sign-up, so that the account is created in the state
  // folder that outlives it.
  serve();
  signed_in("back@x.test");
  start_link(app_);
  ASSERT_TRUE(wait_online()) << log_.dump();
  const auto device = account().with([](Account::Fields& f) { return f.file.device_id; });
  ASSERT_TRUE(device.has_value());

  // Gone: the welcomed link ends (1 s), the next attempt finds nobody (2 s).
  standin_.reset();
  ASSERT_TRUE(wait_backoff()) << log_.dump();
  EXPECT_EQ(pending_wait(), 1s);
  clock_.advance(1s);
  ASSERT_TRUE(wait_backoff()) << log_.dump();
  EXPECT_EQ(pending_wait(), 2s);
  EXPECT_EQ(log_count(link::kNoLinkLog), 1u);

  // Back on its port with its state: the attempt at the end of this wait is welcomed.
  serve();
  clock_.advance(2s);
  ASSERT_TRUE(wait_online()) << log_.dump();
  EXPECT_EQ(log_count(link::kNoLinkLog), 1u) << "no attempt failed after the return";
  EXPECT_EQ(upgrades(), 1u) << "the first attempt after the return";
  EXPECT_EQ(standin_->open_links(owner()), 1u);
  EXPECT_EQ(account().with([](Account::Fields& f) { return f.file.token; }), std::optional<std::string>(token_))
      << "still signed in with the same session";
  EXPECT_EQ(account().with([](Account::Fields& f) { return f.file.device_id; }), device);
}

TEST_F(Link, ANetworkChangeDuringAWaitStartsTheNextAttemptAtOnceFromOneSecond) {
  signed_in("net@x.test");
  script("link-fault 0 status 500\n");
  start_link(app_);
  ASSERT_TRUE(wait_backoff());
  clock_.advance(1s);
  ASSERT_TRUE(wait_backoff());
  // The second step is reached first, because a reset to 1 s could not be told apart from the
  // first wait.
  EXPECT_EQ(pending_wait(), 2s);
  route_.set_local_address(platform::IpAddress::v4(198, 51, 100, 4));
  ASSERT_TRUE(watcher_->measure_once());
  // The clock is not advanced after the address changes, so only the change can have started the
  // third attempt.
  ASSERT_TRUE(wait_for([&] { return upgrades() == 3; })) << "no time passed";
  ASSERT_TRUE(wait_backoff());
  // Without the fresh start this third failure would wait 4 s.
  EXPECT_EQ(pending_wait(), 1s);
}

TEST_F(Link, ServingKeepsTheLinkAliveWithPingsAndEndsOnSilence) {
  signed_in("ping@x.test");
  start_link(app_);
  ASSERT_TRUE(wait_online());
  // The stand-in answers every ping: minutes of manual time stay online.
  for (int i = 1; i <= 18; ++i) {
    clock_.advance(10s);
    ASSERT_TRUE(wait_for([&] { return frames_of(standin::FrameKind::Ping).size() == static_cast<std::size_t>(i); }))
        << "ping " << i;
    // Room for the pong to come back before time moves on.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(link_state(), LinkState::Online);
  EXPECT_EQ(upgrades(), 1u);
  EXPECT_EQ(log_count(link::kClosedLog), 0u);
}

TEST_F(Link, ASilentServerEndsTheLinkAfterTwentyFiveSeconds) {
  signed_in("quiet@x.test");
  // Welcomed, then silent: the welcome shows the link is served.
  script("link-fault 1 silence-after-welcome\n");
  start_link(app_);
  ASSERT_TRUE(wait_online());
  // One second short of the limit the link must still be up; the next second reaches 25 s.
  clock_.advance(24s);
  EXPECT_EQ(log_count(link::kClosedLog), 0u);
  clock_.advance(1s);
  ASSERT_TRUE(wait_backoff()) << log_.dump();
  EXPECT_EQ(log_count(link::kClosedLog), 1u);
  EXPECT_EQ(pending_wait(), 1s);
  // Never welcomed: the silence is the failure's text.
  script("link-fault 1 silence\n");
  clock_.advance(1s);
  // The stand-in holds the first, silent connection open on its side.
  ASSERT_TRUE(wait_for([&] { return upgrades() == 2 && standin_->open_links(owner()) == 2; }));
  // An open connection does not prove that its silence timer is set, and a single jump of 25 s
  // could come too early. Moving one second per try gets there whenever the timer starts.
  ASSERT_TRUE(wait_for([&] {
    clock_.advance(1s);
    return outcomes() > outcomes_seen_;
  })) << log_.dump();
  EXPECT_TRUE(log_.contains(Level::Info, link::kTarget, link::kNoLinkLog, {{"error", "no frame from the server for 25 s"}}))
      << log_.dump();
}

TEST_F(Link, EndingsOfAServedConnection) {
  struct Case {
    std::string script;
    std::string error;
  };
  signed_in("end@x.test");
  for (const Case& c : {Case{"link-fault 1 close\n", "the server closed the link"},
                        Case{"link-fault 1 drop\n", "the server closed the link"}}) {
    // Otherwise the outcome of the case before would satisfy the wait for this one.
    clear_log();
    script(c.script);
    start_link(app_);
    ASSERT_TRUE(wait_backoff()) << c.script << log_.dump();
    EXPECT_TRUE(log_.contains(Level::Info, link::kTarget, link::kNoLinkLog, {{"error", c.error}})) << c.script << log_.dump();
    // Ends the pending back-off, so the next case starts with a new task and its own script.
    stop_link(app_);
  }
  // A network change while served.
  script("link-fault 1 no-welcome\n");
  clear_log();
  start_link(app_);
  ASSERT_TRUE(wait_for([&] { return standin_->open_links(owner()) == 1; }));
  // Moves until one lands while the connection is served.
  int moves = 0;
  ASSERT_TRUE(wait_for([&] {
    // The same address twice would be no change, so the last number goes up on each try.
    route_.set_local_address(platform::IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>(++moves)));
    watcher_->measure_once();
    return outcomes() > 0;
  })) << log_.dump();
  EXPECT_TRUE(log_.contains(Level::Info, link::kTarget, link::kNoLinkLog, {{"error", "the network changed"}}));
}

TEST_F(Link, AMessageAboveOneMebibyteEndsTheConnectionAndItIsRetried) {
  signed_in("big@x.test");
  start_link(app_);
  ASSERT_TRUE(wait_online());
  // 2 MiB, twice what the link takes in one message.
  standin_->push_binary(owner(), std::string(2 * 1024 * 1024, 'x'));
  ASSERT_TRUE(wait_backoff()) << log_.dump();
  EXPECT_EQ(log_count(link::kClosedLog), 1u) << "welcomed first, so the end is a close";
  clock_.advance(pending_wait());
  ASSERT_TRUE(wait_online());
  EXPECT_EQ(upgrades(), 2u);
}

TEST_F(Link, ASessionRefusedByTheLinkSignsOutOnceAndEndsTheTask) {
  signed_in("refused@x.test");
  script("link-fault 1 status 401\n");
  start_link(app_);
  ASSERT_TRUE(wait_for([&] { return !account().is_signed_in(); })) << log_.dump();
  ASSERT_TRUE(wait_for([&] { return log_count(link::kTokenRefusedLog) == 1; }));
  // The end of the session is logged under the account's own target, not the link's, and only
  // once.
  EXPECT_EQ(log_.count(Level::Info, kTarget, kSessionEndedLog), 1u);
  EXPECT_TRUE(wait_for([&] { return clock_.pending_timers() == 0; })) << "the task waits for nothing";
  // Longer than the longest back-off with its jitter, about 37.5 s, so a retry still planned would
  // fall due in this time.
  clock_.advance(60s);
  EXPECT_EQ(upgrades(), 1u) << "the stand-in sees no further upgrade";
}

TEST_F(Link, ARefusedRegistrationEndsTheTaskWithoutASecondSignOut) {
  signed_in("revoked@x.test");
  // The token is refused at the registration, which comes before the upgrade, so the server sees
  // no upgrade at all.
  ASSERT_TRUE(standin_->revoke(token_));
  start_link(app_);
  ASSERT_TRUE(wait_for([&] { return log_count(link::kTokenRefusedLog) == 1; })) << log_.dump();
  EXPECT_FALSE(account().is_signed_in());
  EXPECT_EQ(log_.count(Level::Info, kTarget, kSessionEndedLog), 1u);
  EXPECT_EQ(upgrades(), 0u);
}

TEST_F(Link, TheGuestRoadPushesItsSettingsWithTheGuestKeyBeforeEveryUpgrade) {
  account().with([&](Account::Fields& f) {
    f.file.server = standin_->base_url();
    f.file.guest = true;
    f.file.allow_agent = true;
  });
  // Without a grant there is no key.
  start_link(app_);
  ASSERT_TRUE(wait_backoff());
  EXPECT_TRUE(log_.contains(Level::Info, link::kTarget, link::kNoLinkLog, {{"error", "no guest key yet"}}));
  // The waiting task is ended first, so the link started below begins with the key already there.
  stop_link(app_);

  script("relay-address relay.test:3\n");
  auto grant = run(fetch_relay_access(app_, true));
  ASSERT_TRUE(grant.ok()) << grant.error();
  const std::string key = grant.value().key;
  start_link(app_);
  ASSERT_TRUE(wait_online()) << log_.dump();
  std::vector<std::string> order;
  for (auto& r : standin_->requests()) {
    // Fetching the grant makes requests of its own; only the order of the settings and the upgrade
    // matters here.
    if (r.path() != "/v1/guest" && r.path() != "/v1/link") continue;
    order.push_back(r.method + " " + std::string(r.path()));
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"PUT /v1/guest", "GET /v1/link"}));
  // A guest has no session, so the device registration is left out.
  EXPECT_EQ(requests_to("PUT", kDevicesCurrentPath), 0u);

  // A refused guest key is retried.
  standin_->push_close(standin::LinkOwner{{}, key});
  ASSERT_TRUE(wait_backoff());
  script("link-fault 1 status 401\n");
  clock_.advance(pending_wait());
  ASSERT_TRUE(wait_for([&] { return log_count(link::kGuestKeyRefusedLog) == 1; })) << log_.dump();
  ASSERT_TRUE(wait_backoff());
  // The closed link waited 1 s, and the refused key counts as the next failure. Unlike a refused
  // session it neither ends the task nor signs anyone out.
  EXPECT_EQ(pending_wait(), 2s);
  EXPECT_EQ(log_.count(Level::Info, kTarget, kSessionEndedLog), 0u);
}

TEST_F(Link, StartTwiceLeavesOneLinkAndSignOutStopsIt) {
  signed_in("one@x.test");
  start_link(app_);
  start_link(app_);
  ASSERT_TRUE(wait_online());
  ASSERT_TRUE(wait_for([&] { return standin_->open_links(owner()) == 1; }));
  // The first task may have sent its upgrade before the second start replaced it, so two requests
  // are allowed but only one open link.
  EXPECT_LE(upgrades(), 2u);
  sign_out_local(app_);
  ASSERT_TRUE(wait_for([&] { return standin_->open_links(owner()) == 0; })) << "the stand-in sees the connection close";
  // Taken after the connection has closed, so anything above this number would be a new attempt.
  const auto seen = upgrades();
  clock_.advance(60s);
  EXPECT_EQ(upgrades(), seen) << "no further attempt";
  EXPECT_EQ(link_state(), LinkState::Offline);
}

TEST_F(Link, StopLinkEndsTheTaskAndMarksTheLinkOffline) {
  signed_in("stop@x.test");
  start_link(app_);
  ASSERT_TRUE(wait_online());
  stop_link(app_);
  ASSERT_TRUE(wait_for([&] { return standin_->open_links(owner()) == 0; }));
  EXPECT_EQ(link_state(), LinkState::Offline);
  // Stopping the link leaves the session in place, unlike the sign-out above.
  EXPECT_TRUE(account().is_signed_in());
}

TEST_F(Link, LoadWithAStoredTokenStartsTheLink) {
  const std::string token = sign_up("load@x.test");
  account().with([&](Account::Fields& f) {
    // The path has to be set before save, and it is built from the same environment as the rest of
    // the application.
    f.path = core::config::stored_file_path(core::config::kAccountFileName, env_);
    f.file.server = standin_->base_url();
    f.file.token = token;
    account().save(f);
  });
  int flusher = 0;
  // Changes one hook on a copy of the current set, which keeps the fixture's recorders.
  Hooks hooks = account().hooks();
  hooks.wake_audit_flusher = [&](const shell::AppHandle&) { ++flusher; };
  account().set_hooks(hooks);
  install_link(app_);
  load(app_);
  // Checked without waiting, so the hook has to run within load itself.
  EXPECT_EQ(flusher, 1);
  ASSERT_TRUE(wait_for([&] { return standin_->open_links(owner()) == 1; })) << log_.dump();
}

TEST_F(Link, LoadStartsTheLinkOfAGuestOnlyWhenAgentsAreAllowed) {
  for (bool allow : {false, true}) {
    // The state of one turn must not reach the next: a task left over would make the check below
    // pass without load having started anything.
    stop_link(app_);
    account().with([&](Account::Fields& f) {
      f.path = core::config::stored_file_path(core::config::kAccountFileName, env_);
      f.file.server = standin_->base_url();
      // With a token present the account would not be on the guest road.
      f.file.token.reset();
      f.file.guest = true;
      f.file.allow_agent = allow;
      account().save(f);
    });
    install_link(app_);
    load(app_);
    // Read straight after load: the task is there or not by the time load returns, whatever its
    // first attempt does.
    const bool started = account().with([](Account::Fields& f) { return f.link_task.has_value(); });
    EXPECT_EQ(started, allow);
  }
  // Without a grant the guest's link has no key yet.
  ASSERT_TRUE(wait_backoff()) << log_.dump();
  EXPECT_TRUE(log_.contains(Level::Info, link::kTarget, link::kNoLinkLog, {{"error", "no guest key yet"}}));
}

}  // namespace
}  // namespace kestrune::app::account::testing
