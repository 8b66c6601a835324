#pragma once
// The stand-in started in-process on 127.0.0.1 for one test, on a manual
// clock (challenges and login codes age only when a test says so), with a
// client that trusts its ca.pem and helpers for the account calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/testing/process.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/files.hpp"
#include "platform/sim/clock.hpp"
#include "support/client.hpp"
#include "tools/account_standin/account_core.hpp"
#include "tools/account_standin/account_standin.hpp"
#include "tools/account_standin/pki.hpp"

namespace kestrune::tools::account_standin::testing {

namespace json = core::json;
namespace crypto = core::crypto;

inline constexpr std::chrono::milliseconds kWait{5000};

inline json::Value parse(const std::string& text) {
  auto v = json::Value::parse(text);
  return v.ok() ? std::move(v).value() : json::Value(text);
}

inline std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? *m->if_string() : std::string();
}

// A device identity for proofs: the secret and its public key.
struct Identity {
  crypto::X25519Key secret{};
  crypto::X25519Key public_key{};
  explicit Identity(std::uint8_t seed) {
    secret.fill(seed);
    public_key = crypto::x25519_public(secret);
  }
  std::string public_hex() const { return to_hex(public_key); }
};

// The proof a device makes for a challenge answer, as the crypto seam computes it.
inline json::Value make_proof(const Identity& id, const std::string& server_key_hex, const std::string& challenge,
                              std::string_view context) {
  Bytes server;
  from_hex(server_key_hex, server);
  crypto::X25519Key server_key{};
  std::copy(server.begin(), server.end(), server_key.begin());
  const auto shared = crypto::x25519(id.secret, server_key);
  const auto mac = crypto::key_proof(shared, context, challenge, id.public_key);
  json::Value proof = json::Value::object();
  proof.set("challenge", challenge);
  proof.set("mac", base64url_encode(mac));
  return proof;
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // (Re)starts the stand-in with these options; pki_dir, clock and listen
  // are filled in when left empty.
  void start(Options options = {}) {
    standin.reset();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = kestrune::testing::scratch_dir(std::string("account-standin/") + info->test_suite_name() + "." + info->name());
    if (options.pki_dir.empty()) options.pki_dir = dir + "/pki";
    if (!options.clock) options.clock = &clock;
    auto created = AccountStandin::create(std::move(options));
    ASSERT_TRUE(created.ok()) << created.error();
    standin = std::move(created).value();
    standin->start();
  }

  ClientOptions client_options(std::string host = "127.0.0.1") const {
    ClientOptions o;
    o.host = std::move(host);
    o.port = standin->port();
    o.ca_file = standin->ca_path().string();
    return o;
  }

  // One request on the fixture's kept-alive client.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& credential = {}) {
    std::vector<Header> headers;
    if (!credential.empty()) headers.push_back({"Authorization", "Bearer " + credential});
    auto r = client().request(method, target, body, headers);
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : HttpResponse{};
  }
  template <class Json>
    requires std::same_as<Json, json::Value>
  HttpResponse call(const std::string& method, const std::string& target, const Json& body,
                    const std::string& credential = {}) {
    return call(method, target, body.to_text(), credential);
  }

  HttpClient& client() {
    if (!http) http = std::make_unique<HttpClient>(client_options());
    return *http;
  }

  // Signs up a fresh account; its session token.
  std::string sign_up(const std::string& email, const std::string& password = "pass-1") {
    json::Value body = json::Value::object();
    body.set("email", email);
    body.set("password", password);
    const auto r = call("POST", "/v1/auth/signup", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return text_at(parse(r.body), "token");
  }

  json::Value challenge() {
    const auto r = call("GET", "/v1/proof/challenge");
    EXPECT_EQ(r.status, 200u) << r.body;
    return parse(r.body);
  }

  // A fresh proof of `id` for `context`.
  json::Value proof_for(const Identity& id, std::string_view context) {
    const auto c = challenge();
    return make_proof(id, text_at(c, "server_key"), text_at(c, "challenge"), context);
  }


 public:
  // The device record of PUT /v1/devices/current for `id`.
  static json::Value device_body(const Identity& id, const std::string& name = "desk") {
    json::Value b = json::Value::object();
    b.set("name", name);
    b.set("platform", "linux");
    b.set("app_version", "0.1.72");
    b.set("protocol", 6);
    b.set("allow_agent", false);
    b.set("allow_shell", false);
    b.set("public_key", id.public_hex());
    json::Value wake = json::Value::object();
    wake.set("macs", json::Value::array());
    wake.set("broadcasts", json::Value::array());
    b.set("wake", std::move(wake));
    b.set("inventory", json::Value::object());
    return b;
  }

 protected:
  // Registers `id` with a valid proof; the answer's "device".
  json::Value register_device(const std::string& token, const Identity& id) {
    json::Value body = device_body(id);
    body.set("proof", proof_for(id, kDeviceContext));
    const auto r = call("PUT", "/v1/devices/current", body, token);
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto v = parse(r.body);
    const json::Value* d = v.find("device");
    return d ? *d : json::Value();
  }

  // The last logged request to this path.
  RequestRecord last(std::string_view path) const {
    const auto all = standin->requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->path() == path) return *it;
    ADD_FAILURE() << "no request to " << path;
    return {};
  }

  std::string dir;
  platform::sim::ManualClock clock;
  std::unique_ptr<AccountStandin> standin;
  std::unique_ptr<HttpClient> http;
};

}  // namespace kestrune::tools::account_standin::testing
