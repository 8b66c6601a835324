// The account's public tunnels: made by one device, listed to every device
// of the account with "this_device" for the one that made it, changed and
// removed by id, their log, and the script lines that spoil the answers.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

class Tunnels : public StandinTest {
 protected:
  std::string tun_log_in(const std::string& email) {
    json::Value body = json::Value::object();
    body.set("email", email);
    body.set("password", "pass-1");
    const auto r = call("POST", "/v1/auth/login", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return text_at(parse(r.body), "token");
  }
  json::Value tun_list(const std::string& token) {
    const auto r = call("GET", "/v1/tunnels", std::string(), token);
    EXPECT_EQ(r.status, 200u) << r.body;
    return parse(r.body);
  }
  static const json::Value& tun_first(const json::Value& list) { return list.find("tunnels")->if_array()->at(0); }
};

TEST_F(Tunnels, ATunnelBelongsToTheDeviceThatMadeIt) {
  const std::string here = sign_up("tunnels@example.com");
  const std::string device = text_at(register_device(here, Identity(0x41)), "id");
  const std::string there = tun_log_in("tunnels@example.com");
  register_device(there, Identity(0x42));

  const auto made = call("POST", "/v1/tunnels", std::string(R"({"label":"Web","host_header":null,"name":"cam"})"), here);
  ASSERT_EQ(made.status, 201u) << made.body;
  const json::Value tunnel = *parse(made.body).find("tunnel");
  const std::string id = text_at(tunnel, "id");
  EXPECT_EQ(id.size(), 36u) << "a UUID text";
  EXPECT_EQ(tunnel.find("enabled")->to_text(), "true");
  EXPECT_EQ(text_at(tunnel, "device_id"), device);
  EXPECT_EQ(text_at(tunnel, "device_name"), "desk");

  const json::Value mine = tun_list(here);
  EXPECT_EQ(mine.find("available")->to_text(), "true");
  EXPECT_EQ(mine.find("max_per_device")->to_text(), "8");
  EXPECT_EQ(tun_first(mine).find("this_device")->to_text(), "true");
  EXPECT_EQ(tun_first(tun_list(there)).find("this_device")->to_text(), "false");
  for (const char* key : {"id", "name", "url", "label", "host_header", "enabled", "device_id", "device_name",
                          "this_device", "detached", "online", "created_at", "last_used_at", "month_bytes"})
    EXPECT_TRUE(tun_first(mine).find(key)) << key;
  // Another account sees none of them.
  EXPECT_EQ(tun_list(sign_up("other@example.com")).find("tunnels")->to_text(), "[]");

  const auto patched = call("PATCH", "/v1/tunnels/" + id, std::string(R"({"enabled":false,"label":"L"})"), there);
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(tun_first(tun_list(here)).find("enabled")->to_text(), "false");
  EXPECT_EQ(text_at(tun_first(tun_list(here)), "label"), "L");
  EXPECT_EQ(call("PATCH", "/v1/tunnels/" + id, std::string(R"({"enabled":"no"})"), here).status, 422u);

  const auto log = call("GET", "/v1/tunnels/" + id + "/log", std::string(), here);
  ASSERT_EQ(log.status, 200u);
  EXPECT_TRUE(parse(log.body).find("requests")->is_array());

  EXPECT_EQ(call("DELETE", "/v1/tunnels/" + id, std::string(), here).status, 204u);
  for (const char* method : {"PATCH", "DELETE"})
    EXPECT_EQ(call(method, "/v1/tunnels/" + id, method == std::string("PATCH") ? "{}" : "", here).status, 404u)
        << method;
  EXPECT_EQ(call("GET", "/v1/tunnels/" + id + "/log", std::string(), here).status, 404u);
  EXPECT_EQ(call("GET", "/v1/tunnels", std::string()).status, 401u);
  // Every request is in the log with its body.
  EXPECT_EQ(last("/v1/tunnels").body, "");
  EXPECT_EQ(last("/v1/tunnels/" + id).method, "DELETE");
}

TEST_F(Tunnels, ScriptLinesSpoilTheAnswers) {
  auto script = parse_script("tunnels-available false\ntunnels-list false\ntunnel-answer false\n");
  ASSERT_TRUE(script.ok()) << script.error();
  Options o;
  o.script = std::move(script).value();
  start(std::move(o));
  const std::string token = sign_up("spoilt@example.com");
  const auto made = call("POST", "/v1/tunnels", std::string(R"({"label":"x","host_header":null})"), token);
  EXPECT_EQ(made.status, 201u);
  EXPECT_FALSE(parse(made.body).find("tunnel"));
  const json::Value list = tun_list(token);
  EXPECT_EQ(list.find("available")->to_text(), "false");
  EXPECT_FALSE(list.find("tunnels"));
  EXPECT_FALSE(parse_script("tunnels-list maybe\n").ok());
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
