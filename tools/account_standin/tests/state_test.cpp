// A state folder: the stand-in stopped and started again over it is the same
// server to its clients (the CA they trust, its server key, their accounts,
// sessions, devices and guest keys), and what it keeps there is private.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StandinState : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    state_dir = dir + "/state";
  }

  // Stops the stand-in, then starts one over the state folder on `port`.
  void restart(std::uint16_t port = 0, Script script = {}) {
    http.reset();
    standin.reset();
    Options o;
    o.state_dir = state_dir;
    o.clock = &clock;
    o.listen = platform::IpEndpoint{platform::IpAddress::loopback_v4(), port};
    o.script = std::move(script);
    auto created = AccountStandin::create(std::move(o));
    ASSERT_TRUE(created.ok()) << created.error();
    standin = std::move(created).value();
    standin->start();
  }

  std::filesystem::path state_dir;
};

TEST_F(StandinState, ARestartKeepsTheCaTheKeyTheAccountsAndTheSessions) {
  Script script;
  script.accounts.push_back(ScriptAccount{.email = "ada@example.com", .password = "pw ada"});
  restart(0, script);
  const std::uint16_t port = standin->port();
  const std::string ca = file_text(standin->ca_path());
  const std::string server_key = standin->server_key_hex();
  EXPECT_EQ(standin->ca_path(), state_dir / kCaFileName) << "the CA goes into the state folder by default";

  const std::string token = sign_up("new@example.com", "hunter 22");
  const Identity device(0x31);
  const std::string device_id = text_at(register_device(token, device), "id");
  ASSERT_FALSE(device_id.empty());
  json::Value guest = json::Value::object();
  guest.set("public_key", Identity(0x44).public_hex());
  const std::string guest_key = text_at(parse(call("POST", "/v1/relay/guest", guest).body), "key");
  const std::string ada_id = standin->user_id("ada@example.com").value_or("");
  ASSERT_FALSE(ada_id.empty());

  restart(port, script);
  ASSERT_EQ(standin->port(), port);
  EXPECT_EQ(file_text(standin->ca_path()), ca) << "a client's CA file still fits";
  EXPECT_EQ(standin->server_key_hex(), server_key);
  EXPECT_EQ(standin->user_id("ada@example.com"), ada_id) << "the script's account is not made twice";

  // The old session token still serves, with its device.
  const auto devices = call("GET", "/v1/devices", "", token);
  ASSERT_EQ(devices.status, 200u) << devices.body;
  const auto listed = parse(devices.body);
  ASSERT_TRUE(listed.find("devices") && listed.find("devices")->if_array());
  ASSERT_EQ(listed.find("devices")->if_array()->size(), 1u) << devices.body;
  const json::Value& mine = listed.find("devices")->if_array()->front();
  EXPECT_EQ(text_at(mine, "id"), device_id);
  EXPECT_EQ(*mine.find("current"), json::Value(true));
  // The accounts sign in with their passwords; the guest key still works.
  json::Value login = json::Value::object();
  login.set("email", "new@example.com");
  login.set("password", "hunter 22");
  EXPECT_EQ(call("POST", "/v1/auth/login", login).status, 200u);
  json::Value settings = json::Value::object();
  settings.set("allow_agent", false);
  settings.set("allow_shell", false);
  EXPECT_EQ(call("PUT", "/v1/guest", settings, guest_key).status, 200u);
  // A revoked token stays revoked across a restart.
  ASSERT_TRUE(standin->revoke(token));
  restart(port, script);
  EXPECT_EQ(call("GET", "/v1/devices", "", token).status, 401u);
}

TEST_F(StandinState, TheFolderIsPrivateAndAStateThatDoesNotFitIsAnError) {
  restart();
  (void)sign_up("x@example.com");
  EXPECT_EQ(platform::mode_of(state_dir).value_or(0), 0700u);
  for (std::string_view name : {kCaKeptFileName, kServerSecretFileName, kStateFileName}) {
    EXPECT_EQ(platform::mode_of(state_dir / name).value_or(0), 0600u) << name;
  }
  EXPECT_NE(file_text(state_dir / kStateFileName).find("x@example.com"), std::string::npos);

  standin.reset();
  kestrune::testing::write_file((state_dir / kStateFileName).string(), "{\"users\": 3}");
  Options o;
  o.state_dir = state_dir;
  o.clock = &clock;
  auto refused = AccountStandin::create(std::move(o));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("saved state"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
