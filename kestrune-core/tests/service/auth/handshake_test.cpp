// End to end over real handshakes: a viewer connects directly to a host on
// loopback, authenticates the fresh session, pins the host's key, and both
// ends run on the keys derived from the proof.

#include <gtest/gtest.h>

#include "config/support.hpp"
#include "connection/support/connect_support.hpp"
#include "kestrune-core/known_peers/known_peers.hpp"
#include "service/auth/support/auth_pair.hpp"

namespace kestrune::core::service::auth {
namespace {

using connection::Node;
using connection::testing::ScopedEnv;
using testing::HostLog;
using testing::HostSecrets;
using testing::Message;

constexpr std::uint8_t kViewerSeed = 3;
// The pin checks rebuild the host's public key with public_of(kHostSeed), so the host node has to
// be bound with this same seed.
constexpr std::uint8_t kHostSeed = 9;

// Keeps two manual clocks apart, so a test can age the viewer's keys without touching the host
// session's deadlines. Both are declared before the runtime, so they are destroyed after it.
class OverHandshakes : public ::testing::Test {
 protected:
  runtime::ManualClock clock;      // the viewer node's
  runtime::ManualClock deadlines;  // the host session's waits
  runtime::Runtime rt{2, 1};
  connection::testing::FakeSocket relay;
  config::testing::TempDir data;

  struct Connected {
    std::shared_ptr<Node> host;
    std::shared_ptr<Node> viewer;
    connection::Session viewer_session;
    connection::Session host_session;
  };

  // Binds both nodes and completes one direct handshake. With `v5` true the variable is "0" and
  // the session comes out as version 5; otherwise the tests see version 6. The override lives
  // until this function returns, so it covers the binding as well as the handshake.
  Connected connect(bool v5) {
    ScopedEnv env(connection::kV6Env, v5 ? "0" : nullptr);
    auto host = connection::testing::bind_node(rt, relay.addr(), connection::NetworkMode::Auto, kHostSeed);
    auto viewer = connection::testing::bind_on_clock(rt, clock, relay.addr(), kViewerSeed);
    auto session = connection::testing::drive(rt, clock, viewer->connect_direct(host->local_addr(), std::nullopt, false));
    // Throws because gtest's ASSERT macros only work in functions returning void, and this one
    // returns the connected pair.
    if (!session) throw std::runtime_error(connection::connect_error_text(session.error()));
    auto accepted = connection::testing::run(rt, host->next_incoming());
    if (!accepted) throw std::runtime_error("no incoming session");
    return Connected{host, viewer, std::move(session).value(), std::move(*accepted)};
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return connection::testing::run(rt, std::move(task));
  }
  // Starts the task on its own strand and returns at once. The host end has to run in the
  // background, because the test thread then blocks in run() on the viewer end, which waits for
  // the host's replies.
  template <class T>
  std::future<std::optional<T>> launch(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime::executor(rt)),
                                 connection::testing::as_optional(std::move(task)), boost::asio::use_future);
  }
  template <class T>
  T finish(std::future<std::optional<T>>& f) {
    // The bounded wait turns a stuck exchange into a failed test instead of a hang.
    if (f.wait_for(connection::testing::kWaitLimit) != std::future_status::ready) throw std::runtime_error("timeout");
    return std::move(*f.get());
  }
  // An ended session and a payload that does not decode both come back as nullopt, so a caller
  // cannot tell them apart.
  std::optional<Message> recv(connection::Session& s) {
    auto got = run(s.recv());
    if (!got) return std::nullopt;
    auto m = Message::decode(*got);
    if (!m) return std::nullopt;
    return std::move(m).value();
  }
};

TEST_F(OverHandshakes, OneTimePasswordProofSwitchesKeysAndPinsTheHost) {
  Connected c = connect(false);
  ASSERT_EQ(run(c.viewer_session.version()), 6);
  auto host = launch(testing::run_host(c.host_session, deadlines, HostSecrets{.otp = "abcdefgh"}));
  // The spaces, dash and capitals are dropped when the secret is formed, so this matches the
  // host's "abcdefgh".
  const auto outcome = run(authenticate(c.viewer_session, " ABCD-EFGH ", std::nullopt));
  const HostLog log = finish(host);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, AuthOutcome::Accepted);
  EXPECT_EQ(log.outcomes, std::vector<PakeOutcome>{PakeOutcome::Verified});
  // A version 6 session has a channel binding until its keys are switched, so an empty one at each
  // end shows that both took the new keys.
  EXPECT_FALSE(run(c.viewer_session.channel_binding()));
  EXPECT_FALSE(run(c.host_session.channel_binding()));

  // Past the old keys' grace on the viewer's clock: the viewer opens only what the new keys sealed.
  clock.advance(crypto::kPreviousKeyGrace);
  Message ping{Message::Ping{}};
  ASSERT_TRUE(run(send_message(c.viewer_session, std::move(ping))));
  auto at_host = recv(c.host_session);
  ASSERT_TRUE(at_host);
  EXPECT_TRUE(at_host->is<Message::Ping>());
  Message pong{Message::Pong{}};
  ASSERT_TRUE(run(send_message(c.host_session, std::move(pong))));
  auto at_viewer = recv(c.viewer_session);
  ASSERT_TRUE(at_viewer);
  EXPECT_TRUE(at_viewer->is<Message::Pong>());

  // Names are normalised on the way in: " Relay.Example " is found again as "relay.example". The
  // second Pin member is true after this proof and false in the version 5 test below.
  run(known_peers::remember(data.path(), " Relay.Example ", 42, c.viewer_session));
  EXPECT_EQ(known_peers::lookup(data.path(), "relay.example", 42),
            (known_peers::Pin{connection::testing::public_of(kHostSeed), true}));
}

TEST_F(OverHandshakes, WrongSecretIsRefusedOnBothSides) {
  Connected c = connect(false);
  auto host = launch(testing::run_host(c.host_session, deadlines, HostSecrets{.otp = "abcdefgh"}));
  const auto outcome = run(authenticate(c.viewer_session, "abcdefgj", std::nullopt));
  const HostLog log = finish(host);
  ASSERT_TRUE(outcome);
  // run_host allows one try by default, so the failed proof brings Denied and not NeedSecret. A
  // refusal is an outcome, not an error, which is why `outcome` itself still holds a value.
  EXPECT_EQ(*outcome, AuthOutcome::Denied);
  EXPECT_EQ(log.outcomes, std::vector<PakeOutcome>{PakeOutcome::Rejected});
  EXPECT_TRUE(run(c.viewer_session.channel_binding()));
}

TEST_F(OverHandshakes, VersionFiveHostGetsThePasswordInsideTheSealedSession) {
  Connected c = connect(true);
  ASSERT_EQ(run(c.viewer_session.version()), 5);
  auto host = launch(testing::run_host(c.host_session, deadlines, HostSecrets{.v5_password = "Pass Word"}));
  // With no proof to run, the password travels in an Auth message. Its space and capitals arrive
  // as typed, which the check on the log confirms.
  const auto outcome = run(authenticate(c.viewer_session, "Pass Word", std::nullopt));
  const HostLog log = finish(host);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, AuthOutcome::Accepted);
  EXPECT_EQ(log.v5_password, "Pass Word");
  run(known_peers::remember(data.path(), "relay", 7, c.viewer_session));
  EXPECT_EQ(known_peers::lookup(data.path(), "relay", 7),
            (known_peers::Pin{connection::testing::public_of(kHostSeed), false}));
}

}  // namespace
}  // namespace kestrune::core::service::auth
