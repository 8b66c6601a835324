// Relay grants for signed-in devices and guest machines, the guest record,
// and a node that registers at a relay stand-in with what a grant gave it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "common/testing/child.hpp"
#include "support/fixture.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;

// These tests only compare the relay address as text and never connect to it; the last test of the
// file, outside this fixture, uses a running relay.
class RelayGrants : public StandinTest {
 protected:
  void SetUp() override {
    Options o;
    o.script.relay_address = "127.0.0.1:21116";
    start(std::move(o));
  }

  // The key named in the body and the key behind the proof are separate inputs, so a test can pair
  // one machine's key with another's proof. With no proof given, the field is left out altogether.
  json::Value guest_body(const Identity& id, std::optional<json::Value> proof = std::nullopt) {
    json::Value b = json::Value::object();
    b.set("public_key", id.public_hex());
    b.set("name", "guest pc");
    b.set("platform", "linux");
    b.set("app_version", "0.1.72");
    if (proof) b.set("proof", *proof);
    return b;
  }
};

// The order matters: the first call is made before any device is registered, to get the 409, and
// the registration then makes the same request succeed.
TEST_F(RelayGrants, SignedInGrantNeedsADeviceAndCarriesTheChallengeKey) {
  const std::string token = sign_up("relay@example.com");
  const Identity id(0x11);
  const auto none = call("POST", "/v1/relay/key", "{}", token);
  EXPECT_EQ(none.status, 409u);
  EXPECT_EQ(text_at(parse(none.body), "detail"), kNoDeviceText);

  register_device(token, id);
  json::Value body = json::Value::object();
  body.set("proof", proof_for(id, kRelayKeyContext));
  const auto r = call("POST", "/v1/relay/key", body, token);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto grant = parse(r.body);
  EXPECT_EQ(text_at(grant, "address"), "127.0.0.1:21116");
  EXPECT_FALSE(text_at(grant, "key").empty());
  // The grant names the same server key that the challenge does, so a client that took both sees
  // one server.
  EXPECT_EQ(text_at(grant, "server_key"), text_at(challenge(), "server_key"));
  // last() gives the newest request to that path, so the verdict has to be read before the next
  // call to it.
  EXPECT_EQ(last("/v1/relay/key").proof, ProofVerdict::Valid);

  // The key is kept for the device; a proof for the registration does not count here.
  body.set("proof", proof_for(id, kDeviceContext));
  // The verdict is recorded but does not decide the answer: with an invalid proof the device still
  // gets its grant, with the same key as before.
  const auto again = parse(call("POST", "/v1/relay/key", body, token).body);
  EXPECT_EQ(text_at(again, "key"), text_at(grant, "key"));
  EXPECT_EQ(last("/v1/relay/key").proof, ProofVerdict::Invalid);
  // Without a token the answer is 401 even though the body is good. With a token an empty body is
  // 400, so it is not taken as "{}".
  EXPECT_EQ(call("POST", "/v1/relay/key", "{}").status, 401u);
  EXPECT_EQ(call("POST", "/v1/relay/key", "", token).status, 400u);
}

// A guest has no account: the grant is asked for without a token, and the key it brings is then
// sent as the bearer token for the guest's own record.
TEST_F(RelayGrants, GuestGrantIsTheGuestKey) {
  const Identity id(0x12);
  const auto r = call("POST", "/v1/relay/guest", guest_body(id, proof_for(id, kRelayGuestContext)));
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto grant = parse(r.body);
  EXPECT_EQ(text_at(grant, "server_key"), standin->server_key_hex());
  EXPECT_EQ(last("/v1/relay/guest").proof, ProofVerdict::Valid);
  const std::string key = text_at(grant, "key");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(last("/v1/relay/guest").header("Authorization"), std::nullopt);

  json::Value settings = json::Value::object();
  settings.set("allow_agent", true);
  settings.set("allow_shell", false);
  const auto put = call("PUT", "/v1/guest", settings, key);
  ASSERT_EQ(put.status, 200u) << put.body;
  const auto guest = *parse(put.body).find("guest");
  EXPECT_EQ(*guest.find("allow_agent"), json::Value(true));
  EXPECT_EQ(*guest.find("allow_shell"), json::Value(false));
  // The key alone leads to the record; the settings sent do not name the machine.
  EXPECT_EQ(text_at(guest, "public_key"), id.public_hex());

  EXPECT_EQ(call("PUT", "/v1/guest", settings, "unknown-key").status, 401u);
  // This wrong type stays in settings for the rest of the test. With the guest key it gives 400,
  // while the session token below gets 401 for the same body, so the key is checked before the
  // body.
  settings.set("allow_shell", "no");
  EXPECT_EQ(call("PUT", "/v1/guest", settings, key).status, 400u);
  // A session token is not a guest key.
  EXPECT_EQ(call("PUT", "/v1/guest", settings, sign_up("not-guest@example.com")).status, 401u);

  // The same machine keeps its key; a proof for another key is invalid.
  const auto again = parse(call("POST", "/v1/relay/guest", guest_body(id, proof_for(Identity(0x13), kRelayGuestContext))).body);
  EXPECT_EQ(text_at(again, "key"), key);
  EXPECT_EQ(last("/v1/relay/guest").proof, ProofVerdict::Invalid);
}

TEST_F(RelayGrants, AClaimTokenLinksTheGuestOnceAndOnlyWithItsKey) {
  const Identity id(0x15);
  const std::string key =
      text_at(parse(call("POST", "/v1/relay/guest", guest_body(id, proof_for(id, kRelayGuestContext))).body), "key");
  ASSERT_FALSE(key.empty());
  // The script maps a claim token to the account that will own the guest. It is changed while the
  // server runs, after the guest already has its key.
  standin->update_script([](Script& s) { s.guest_claims["claim-1"] = "owner@example.com"; });
  json::Value claim = json::Value::object();
  claim.set("token", "claim-1");

  // Without a guest key the token is not even looked at, and stays good.
  EXPECT_EQ(call("POST", "/v1/guest/claims", claim).status, 401u);
  EXPECT_EQ(call("POST", "/v1/guest/claims", claim, "unknown-key").status, 401u);
  EXPECT_EQ(call("POST", "/v1/guest/claims", claim, sign_up("user@example.com")).status, 401u);

  // That this first use with the right key succeeds also proves that the three refused tries above
  // did not spend the token.
  const auto ok = call("POST", "/v1/guest/claims", claim, key);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const auto answer = parse(ok.body);
  EXPECT_EQ(text_at(*answer.find("account"), "email"), "owner@example.com");
  EXPECT_EQ(text_at(*answer.find("guest"), "public_key"), id.public_hex());

  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string_view detail;
  };
  // A spent token gives 409 and one never scripted gives 404, so a client can tell the two apart.
  // All four cases use the good guest key, so none of them can fail for lack of it.
  const std::vector<Case> cases = {
      {"spent", claim.to_text(), 409, kSpentClaimText},
      {"unknown", R"({"token":"claim-2"})", 404, kUnknownClaimText},
      {"no token", "{}", 400, "\"token\" is required."},
      {"not a text", R"({"token":7})", 400, ""},
  };
  for (const Case& c : cases) {
    const auto r = call("POST", "/v1/guest/claims", c.body, key);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty detail in a case means that only the status is checked.
    if (!c.detail.empty()) {
      EXPECT_EQ(text_at(parse(r.body), "detail"), c.detail) << c.name;
    }
  }
  // Setting the script again does not make a spent token good.
  standin->update_script([](Script&) {});
  EXPECT_EQ(call("POST", "/v1/guest/claims", claim, key).status, 409u);
  // The key is good here, so the refusal is about the method alone.
  EXPECT_EQ(call("GET", "/v1/guest/claims", "", key).status, 405u);
}

// The cases run in order on one server, and each edits the script the one before left behind. The
// relay key and the empty address therefore still hold in the later cases and after the loop.
TEST_F(RelayGrants, ScriptedGrants) {
  const std::string token = sign_up("scripted@example.com");
  register_device(token, Identity(0x14));
  struct Case {
    std::string name;
    std::function<void(Script&)> script;
    unsigned status;
    std::string body;
  };
  const std::string server_key = standin->server_key_hex();
  // Bodies are compared as exact text, so the order of the keys counts too. The second case has
  // the server key sent as the number 1 instead of text, and the third puts in a whole answer that
  // is good for one request.
  const std::vector<Case> cases = {
      {"relay key", [](Script& s) { s.relay_key = "team-key"; }, 200,
       "{\"address\":\"127.0.0.1:21116\",\"key\":\"team-key\",\"server_key\":\"" + server_key + "\"}"},
      {"empty address and a number", [](Script& s) {
         s.relay_key = "team-key";
         s.relay_address.clear();
         s.relay_server_key_number = true;
       },
       200, "{\"address\":\"\",\"key\":\"team-key\",\"server_key\":1}"},
      {"any status", [](Script& s) { s.answers.push_back(*parse_script("answer POST /v1/relay/key 1 503 json {\"detail\":\"busy\"}")->answers.data()); },
       503, "{\"detail\":\"busy\"}"},
  };
  for (const auto& c : cases) {
    standin->update_script(c.script);
    const auto r = call("POST", "/v1/relay/key", "{}", token);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The scripted answer counted down: the next grant is an ordinary one again.
  EXPECT_EQ(call("POST", "/v1/relay/key", "{}", token).status, 200u);
  // The scripted relay key is still set and goes to guests as well as to signed-in devices. No
  // proof is sent, and the key is given all the same.
  const auto guest = parse(call("POST", "/v1/relay/guest", guest_body(Identity(0x15))).body);
  EXPECT_EQ(text_at(guest, "key"), "team-key");
}

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  // An awaitable can be moved but not copied, and awaited once. Taking it by value keeps it in
  // this coroutine's frame until it is done; the result is wrapped in the optional on return.
  co_return co_await std::move(task);
}

// Runs a task on the runtime and waits for it (co_spawn wants a result that
// can be made empty).
template <class T>
std::optional<T> run_on(core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  // The task runs on the runtime's threads while the caller blocks on the future, so this must not
  // be called from one of those threads.
  auto fut = boost::asio::co_spawn(core::runtime::executor(rt), as_optional(std::move(task)), boost::asio::use_future);
  // An empty result means only that the time ran out; the task is not cancelled by it. An
  // exception thrown in the task comes out of get() below.
  if (fut.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// Two servers are tied together by hand: the relay's port goes to the program as a flag, and the
// program's secret goes to the relay as a script. After that the node uses only what the grant
// told it.
TEST(RelayGrantAtARelay, NodeRegistersWithTheGrantsKeyAndServerKey) {
  const std::string dir = kestrune::testing::scratch_dir("account-standin/RelayGrantAtARelay");
  const std::string secret_file = dir + "/secret/server.key";
  kestrune::testing::run_shell("mkdir -p " + dir + "/secret");

  // The relay's address must be known to the account server, so the relay
  // starts first; it learns the secret once the account server wrote it.
  relay_standin::Options relay_options;
  // The port is already known after create(), before start() is called, which is what lets the
  // program be told of it first.
  auto relay = relay_standin::RelayStandin::create(relay_options);
  ASSERT_TRUE(relay.ok()) << relay.error();
  auto program = kestrune::testing::Child::spawn_reading(
      {KESTRUNE_ACCOUNT_STANDIN_PROGRAM, "--pki-dir", dir + "/pki", "--write-server-secret", secret_file,
       "--relay-address", "127.0.0.1:" + std::to_string((*relay)->port()), "--relay-key", "granted-access"},
      {}, dir + "/stderr");
  ASSERT_TRUE(program.running());
  // The secret file is read only after both ready lines have come, when the program is up.
  const auto listening = program.read_line(kWait);
  const auto ca = program.read_line(kWait);
  ASSERT_TRUE(listening && ca) << kestrune::testing::read_file(dir + "/stderr");
  ASSERT_EQ(listening->rfind("listening https://127.0.0.1:", 0), 0u) << *listening;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));

  EXPECT_EQ(platform::mode_of(secret_file).value_or(0), 0600u);
  const std::string secret_hex = kestrune::testing::read_file(secret_file);
  // 32 bytes make 64 hex digits, and a newline makes 65. Only the first 64 go into the relay's
  // script, where the newline would end the line too early.
  ASSERT_EQ(secret_hex.size(), 65u);
  // The relay is set to ask for a challenge, to use the account server's secret and to accept the
  // access key. That key must be the same text as the --relay-key flag above, or the node is
  // refused.
  auto relay_script = relay_standin::parse_script("auth-challenge\nauth-relay-secret " + secret_hex.substr(0, 64) +
                                                  "\nauth-access granted-access\n");
  ASSERT_TRUE(relay_script.ok()) << relay_script.error();
  (*relay)->set_script(*relay_script);
  (*relay)->start();

  // Sign in, register the node's key with a proof, and take the grant.
  const Identity id(0x77);
  ClientOptions o;
  o.port = port;
  o.ca_file = ca->substr(3);
  HttpClient http(o);
  // Despite its name it sends any method. A request that fails is recorded and gives an empty JSON
  // value, so the checks that follow report what is missing.
  auto post = [&](const std::string& method, const std::string& target, const json::Value& body,
                  const std::string& token) {
    std::vector<Header> h;
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    auto r = http.request(method, target, body.to_text(), h);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? parse(r->body) : json::Value();
  };
  json::Value up = json::Value::object();
  up.set("email", "node@example.com");
  up.set("password", "pw");
  const std::string token = text_at(post("POST", "/v1/auth/signup", up, {}), "token");
  // Each proof is made over a challenge fetched for it and is bound to one context, so the one for
  // the device cannot stand in for the one for the relay key.
  auto fresh_proof = [&](std::string_view context) {
    auto c = http.request("GET", "/v1/proof/challenge");
    const auto v = parse(c.ok() ? c->body : std::string());
    return make_proof(id, text_at(v, "server_key"), text_at(v, "challenge"), context);
  };
  json::Value device = StandinTest::device_body(id);
  device.set("proof", fresh_proof(kDeviceContext));
  // This has to come before the grant, which is refused with 409 while the account has no device.
  post("PUT", "/v1/devices/current", device, token);
  json::Value grant_body = json::Value::object();
  grant_body.set("proof", fresh_proof(kRelayKeyContext));
  const auto grant = post("POST", "/v1/relay/key", grant_body, token);
  EXPECT_EQ(text_at(grant, "key"), "granted-access");
  const auto relay_addr = core::connection::SocketAddress::parse(text_at(grant, "address"));
  ASSERT_TRUE(relay_addr) << text_at(grant, "address");
  Bytes server_key_bytes;
  ASSERT_TRUE(from_hex(text_at(grant, "server_key"), server_key_bytes));
  crypto::X25519Key server_key{};
  std::copy(server_key_bytes.begin(), server_key_bytes.end(), server_key.begin());

  // The nodes hold a pointer to the runtime. Declared before them, it is destroyed after them.
  core::runtime::Runtime rt{2, 1};
  core::connection::NodeIdentity identity{};
  // The node identity is the secret in bytes 0 to 31 followed by the public key from byte 32. It
  // is the same pair that was registered as the device.
  std::copy(id.secret.begin(), id.secret.end(), identity.begin());
  std::copy(id.public_key.begin(), id.public_key.end(), identity.begin() + 32);
  auto node = core::connection::Node::bind(
      "granted", core::connection::RelayCredentials{.relay_key = text_at(grant, "key"), .relay_public_key = server_key},
      core::connection::SocketAddress::loopback_v4(0), *relay_addr, identity, core::connection::NetworkMode::Auto,
      core::connection::NodeContext{.runtime = &rt});
  ASSERT_TRUE(node.ok()) << node.error().message();
  const auto outcome = run_on(rt, (*node)->register_with_relay());
  // The outer optional is empty when the wait timed out; the value inside tells whether the relay
  // accepted the node. They are checked apart so the two failures can be told from each other.
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->ok()) << "the relay refused the node";
  // One challenge and no failure show that the node was let in by answering the challenge. The
  // counters are read before the second node registers, which would change them.
  EXPECT_EQ((*relay)->counters().challenges, 1u);
  EXPECT_EQ((*relay)->counters().auth_failures, 0u);
  EXPECT_EQ((*relay)->counters().registered, 1u);

  // Without the grant's server key the same relay refuses the proof.
  auto stranger = core::connection::Node::bind(
      "no-grant", core::connection::RelayCredentials{.relay_key = text_at(grant, "key"), .relay_public_key = id.public_key},
      core::connection::SocketAddress::loopback_v4(0), *relay_addr, identity, core::connection::NetworkMode::Auto,
      core::connection::NodeContext{.runtime = &rt});
  // Binding works even with the wrong server key; it shows only at registration. The relay key,
  // address and identity are the same as before, so the server key is what makes the difference.
  ASSERT_TRUE(stranger.ok());
  const auto refused = run_on(rt, (*stranger)->register_with_relay());
  // Without this check a timeout could be mistaken for a refusal.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok());

  program.stop(kWait);
  EXPECT_EQ(program.exit_code(), std::optional<int>(0));
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
