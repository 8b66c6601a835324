#include <gtest/gtest.h>

#include "app/account/device_registration.hpp"
#include "app/account/key_proof.hpp"
#include "app/account/relay_access.hpp"
#include "device_identity_support.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/identity.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using core::config::RelayAccess;

class RelayGrant : public DeviceIdentityFixture {
 protected:
  std::optional<RelayAccess> stored() {
    return account().with([](Account::Fields& f) { return f.file.relay; });
  }
  // The grant as a fresh start reads account.json (its key kept protected there).
  std::optional<RelayAccess> on_disk() {
    // A second Account built from the same environment shares no fields with account(), so a grant
    // that was only kept in memory does not show up here.
    Account fresh(env_);
    fresh.load_from(core::config::stored_file_path(core::config::kAccountFileName, env_));
    return fresh.with([](Account::Fields& f) { return f.file.relay; });
  }
  void with_file() {
    // Gives the live account the same path that on_disk() reads, so tests that compare on_disk()
    // call this before the fetch.
    account().with([&](Account::Fields& f) {
      f.path = core::config::stored_file_path(core::config::kAccountFileName, env_);
    });
  }
};

TEST_F(RelayGrant, SignedInGrantIsStoredAndReused) {
  script("relay-address relay.test:21116\nrelay-key rk-1\n");
  with_file();
  use_session(sign_up("r@x.test"));
  auto grant = run(fetch_relay_access(app_, false));
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_EQ(grant.value().address, "relay.test:21116");
  EXPECT_EQ(grant.value().key, "rk-1");
  EXPECT_EQ(grant.value().server_key, standin_->server_key_hex());
  EXPECT_EQ(stored(), grant.value());
  EXPECT_EQ(on_disk(), grant.value());
  // The registration went first, always sent.
  const auto all = standin_->requests();
  // GET requests are left out so that fetching a challenge does not count in the order; what
  // remains is sign-up, registration, relay key.
  std::vector<std::string> order;
  for (const auto& r : all)
    if (r.method != "GET") order.emplace_back(r.path());
  EXPECT_EQ(order, (std::vector<std::string>{"/v1/auth/signup", "/v1/devices/current", "/v1/relay/key"}));
  EXPECT_NE(body_of(requests_to(kRelayKeyPath).back()).find("proof"), nullptr);

  // An emptied log makes the next two counts plain: false sends nothing at all, true sends one new
  // key request although a grant is stored.
  standin_->clear_log();
  ASSERT_TRUE(run(fetch_relay_access(app_, false)).ok());
  EXPECT_TRUE(standin_->requests().empty()) << "a stored grant with its server key is reused";
  ASSERT_TRUE(run(fetch_relay_access(app_, true)).ok());
  EXPECT_EQ(requests_to(kRelayKeyPath).size(), 1u);
}

TEST_F(RelayGrant, AnEmptyServerKeyIsFilledFromAChallenge) {
  with_file();
  use_session(sign_up("r@x.test"));
  // The members are address, key and server key. With the last one empty the grant is not
  // complete, yet only the server key is fetched and no relay key request is sent.
  account().with([](Account::Fields& f) { f.file.relay = RelayAccess{"relay.test:1", "k", ""}; });
  auto grant = run(fetch_relay_access(app_, false));
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(grant.value().server_key, standin_->server_key_hex());
  EXPECT_EQ(stored()->server_key, standin_->server_key_hex());
  EXPECT_EQ(on_disk(), stored());
  EXPECT_TRUE(requests_to(kRelayKeyPath).empty());

  // An unusable challenge: the stored grant as it is.
  account().with([](Account::Fields& f) { f.file.relay = RelayAccess{"relay.test:1", "k", ""}; });
  // The text "12" is not accepted as a server key, so the fetch succeeds with the empty one rather
  // than failing or storing it.
  script("answer GET /v1/proof/challenge 0 200 json {\"server_key\":\"12\",\"challenge\":\"c\"}\n");
  grant = run(fetch_relay_access(app_, false));
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(grant.value(), (RelayAccess{"relay.test:1", "k", ""}));
  script("answer GET /v1/proof/challenge 0 500 json {}\n");
  ASSERT_TRUE(run(fetch_relay_access(app_, false)).ok());
  EXPECT_EQ(stored(), (RelayAccess{"relay.test:1", "k", ""}));
}

TEST_F(RelayGrant, TheAnswerMustNameARelay) {
  use_session(sign_up("r@x.test"));
  auto r = run(fetch_relay_access(app_, true));  // the stand-in gives no address unless told
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kNoRelayText);
  EXPECT_FALSE(stored());
  script("relay-address relay.test:2\nrelay-server-key-number true\n");
  auto g = run(fetch_relay_access(app_, true));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value().server_key, "") << "a server key that is not a string is empty";
  // A refused relay request: its detail.
  script("relay-address relay.test:2\nanswer POST /v1/relay/key 1 500 json {\"detail\":\"relay pool empty\"}\n");
  // Passing true makes this ask again instead of reusing the grant of the step before, so the
  // refusal is reached.
  r = run(fetch_relay_access(app_, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "relay pool empty");
}

TEST_F(RelayGrant, TheGuestRoadSendsNoTokenAndRegistersNothing) {
  script("relay-address relay.test:3\n");
  be_guest();
  auto g = run(fetch_relay_access(app_, true));
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(stored(), g.value());
  EXPECT_TRUE(requests_to(kDevicesCurrentPath).empty());
  const auto req = requests_to(kRelayGuestPath).at(0);
  EXPECT_FALSE(req.header("Authorization"));
  const json::Value body = body_of(req);
  EXPECT_EQ(*body.find("platform")->if_string(), "linux");
  EXPECT_EQ(*body.find("public_key")->if_string(), identity_public_hex(app_));
  EXPECT_NE(body.find("proof"), nullptr);
  EXPECT_NE(body.find("name"), nullptr);
  EXPECT_EQ(*body.find("app_version")->if_string(), "0.1.72");

  standin_->stop();
  auto r = run(fetch_relay_access(app_, true));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Cannot reach the account server (")) << r.error();
  EXPECT_TRUE(r.error().ends_with(").")) << r.error();
}

TEST_F(RelayGrant, ASignInAsAnotherUserDuringTheRequestStoresNothing) {
  // The delay holds the key answer back long enough for a second sign-in to land while the first
  // user's fetch is still waiting.
  script("relay-address relay.test:4\nfault POST /v1/relay/key 1 delay 500\n");
  use_session(sign_up("r@x.test"));
  auto pending = launch(fetch_relay_access(app_, true));
  // The first user's request must have arrived before the session changes; otherwise the whole
  // fetch could run for the second user and succeed.
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.path() == kRelayKeyPath; }, kWaitMs));
  use_session(sign_up("someone-else@x.test"));
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sign in to your Kestrune account first");
  EXPECT_FALSE(stored());
}

// The grant is what a relay that trusts the account server lets this device in with.
core::crypto::X25519Key known_server_secret() {
  core::crypto::X25519Key k{};
  k.fill(0x3c);
  return k;
}

class RelayGrantToANode : public RelayGrant {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp().
  RelayGrantToANode() { server_secret_ = known_server_secret(); }
};

TEST_F(RelayGrantToANode, ANodeRegistersWithTheGrantedKeyAndServerKey) {
  const auto server_secret = known_server_secret();

  tools::relay_standin::Options relay_options;
  relay_options.script.auth.challenge = true;
  relay_options.script.auth.relay_secret = server_secret;
  relay_options.script.auth.access = "granted-key-1";
  auto relay = tools::relay_standin::RelayStandin::create(std::move(relay_options));
  ASSERT_TRUE(relay.ok()) << relay.error();
  relay.value()->start();
  const auto relay_port = relay.value()->port();

  script("relay-address 127.0.0.1:" + std::to_string(relay_port) + "\nrelay-key granted-key-1\n");
  use_session(sign_up("node@x.test"));
  auto grant = run(fetch_relay_access(app_, true));
  ASSERT_TRUE(grant.ok()) << grant.error();
  const auto server_key = parse_server_key_text(grant.value().server_key);
  ASSERT_TRUE(server_key);

  const core::crypto::Identity me = core::crypto::load_identity_key(core::crypto::identity_key_path(env_));
  core::connection::NodeIdentity identity{};
  // The node identity is one buffer: the secret key first, the public key from byte 32.
  std::copy(me.secret.begin(), me.secret.end(), identity.begin());
  std::copy(me.public_key.begin(), me.public_key.end(), identity.begin() + 32);
  core::connection::RelayCredentials creds;
  creds.relay_key = grant.value().key;
  creds.relay_public_key = *server_key;
  auto node = core::connection::Node::bind("device", creds, platform::SocketAddress::loopback_v4(0),
                                           platform::SocketAddress::loopback_v4(relay_port), identity,
                                           core::connection::NetworkMode::Auto,
                                           core::connection::NodeContext{.runtime = &rt_});
  // Wiped before the assertions, which return from the test on failure and would skip it.
  core::crypto::wipe(identity);
  ASSERT_TRUE(node.ok());
  auto registered = run(node.value()->register_with_relay());
  ASSERT_TRUE(registered.ok());
  node.value()->close_incoming();
  relay.value()->stop();
}

}  // namespace
}  // namespace kestrune::app::account::testing
