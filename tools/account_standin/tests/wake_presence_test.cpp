// Waking a device through the stand-in (the answer and the wake frame to the
// account's other online devices) and asking which devices are online.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

class WakePresence : public StandinTest {
 protected:
  std::string wp_login(const std::string& email) {
    json::Value body = json::Value::object();
    body.set("email", email);
    body.set("password", "pass-1");
    const auto r = call("POST", "/v1/auth/login", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return text_at(parse(r.body), "token");
  }

  // Registers `id` under `token` with its wake record and relay id; the device id.
  std::string wp_register(const std::string& token, const Identity& id, const std::string& name,
                          const std::string& wake_json, const std::string& relay_id) {
    // The default record has an empty wake part; the test's own replaces it. The proof uses a
    // challenge fetched for this call, so each registration has its own.
    json::Value body = device_body(id, name);
    body.set("wake", parse(wake_json));
    body.set("relay_id", relay_id);
    body.set("proof", proof_for(id, kDeviceContext));
    const auto r = call("PUT", "/v1/devices/current", body, token);
    EXPECT_EQ(r.status, 200u) << r.body;
    const json::Value answer = parse(r.body);
    const json::Value* d = answer.find("device");
    return d ? text_at(*d, "id") : std::string();
  }

  // Null when the upgrade is refused, after the failure is recorded, so callers assert on the
  // result before they read from it.
  std::unique_ptr<LinkClient> wp_link(const std::string& token) {
    auto link = LinkClient::open(client_options(), token);
    EXPECT_TRUE(link.ok());
    if (!link.ok()) return nullptr;
    auto l = std::move(link).value();
    // Takes the first frame off the link, so that a later read() returns what the test caused.
    EXPECT_TRUE(l->read());  // the welcome
    return l;
  }
};

TEST_F(WakePresence, WakeAnswersTheRecordAndTellsTheOthers) {
  // Three sessions of one account, so three devices: the one to wake, one that can help and the
  // one that asks.
  const std::string a = sign_up("wake@example.com");
  const std::string b = wp_login("wake@example.com");
  const std::string c = wp_login("wake@example.com");
  // This device gets no link and stays offline, so it is reachable only through the packets
  // described by its wake record.
  const std::string sleeper = wp_register(a, Identity(0x21), "den",
                                          R"({"macs":["aa:bb:cc:dd:ee:ff"],"broadcasts":["192.168.1.255"]})", "r-den");
  const std::string helper = wp_register(b, Identity(0x22), "desk", R"({"macs":[],"broadcasts":[]})", "r-desk");
  const std::string offline = wp_register(c, Identity(0x23), "attic", R"({"macs":[],"broadcasts":[]})", "r-attic");
  auto helper_link = wp_link(b);
  ASSERT_TRUE(helper_link);
  // The caller's own device is online too: it sends the packets itself.
  auto caller_link = wp_link(c);
  ASSERT_TRUE(caller_link);
  // An unrelated account's online device hears nothing and does not count.
  const std::string stranger = sign_up("other@example.com");
  wp_register(stranger, Identity(0x24), "far", R"({"macs":[],"broadcasts":[]})", "r-far");
  auto stranger_link = wp_link(stranger);

  // Wakes the helper itself first. With the target and the caller left out nobody remains to tell,
  // so the count is 0 although two of the account's devices are online.
  const auto r = call("POST", "/v1/devices/" + helper + "/wake", "", c);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto r2 = call("POST", "/v1/devices/" + sleeper + "/wake", "", c);
  ASSERT_EQ(r2.status, 200u) << r2.body;
  // The single helper is the device of `b`: the caller, the sleeping device and the other
  // account's device are not counted.
  EXPECT_EQ(parse(r2.body).to_text(),
            R"({"macs":["aa:bb:cc:dd:ee:ff"],"broadcasts":["192.168.1.255"],"helpers":1})");
  // The first request asked to wake the helper itself: no one else was online to tell.
  EXPECT_EQ(parse(r.body).to_text(), R"({"macs":[],"broadcasts":[],"helpers":0})");
  const auto frame = helper_link->read();
  ASSERT_TRUE(frame);
  // The first frame on the helper's link is already the one for "den", so the earlier wake of the
  // helper sent it nothing. The frame carries the target's addresses and name.
  EXPECT_EQ(parse(frame->data).to_text(),
            R"({"type":"wake","macs":["aa:bb:cc:dd:ee:ff"],"broadcasts":["192.168.1.255"],"device":"den"})");
  // Silence can only be shown by waiting. The helper already has its frame, so one meant for these
  // links would be due by now, and 200 ms is enough.
  EXPECT_FALSE(stranger_link->read(std::chrono::milliseconds(200)));
  EXPECT_FALSE(caller_link->read(std::chrono::milliseconds(200)));

  // An unknown device gives 404, a wrong method on a known one 405, and a call without a
  // credential 401.
  EXPECT_EQ(call("POST", "/v1/devices/nothing/wake", "", c).status, 404u);
  EXPECT_EQ(call("GET", "/v1/devices/" + sleeper + "/wake", "", c).status, 405u);
  EXPECT_EQ(call("POST", "/v1/devices/" + sleeper + "/wake", "").status, 401u);
  (void)offline;
}

TEST_F(WakePresence, PresenceByDeviceOrRelayId) {
  const std::string a = sign_up("seen@example.com");
  const std::string b = wp_login("seen@example.com");
  const std::string on = wp_register(a, Identity(0x31), "on", R"({"macs":[],"broadcasts":[]})", "r-on");
  const std::string off = wp_register(b, Identity(0x32), "off", R"({"macs":[],"broadcasts":[]})", "r-off");
  auto link = wp_link(a);
  ASSERT_TRUE(link);
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Device ids and relay ids may be mixed, and each comes back in the form it was asked in, so one
  // online device asked for both ways appears twice. Offline and unknown ids are left out without
  // an error. A value that is not an array, or an entry that is not a string, gives 400.
  const Case cases[] = {
      {R"({"ids":[")" + off + R"(",")" + on + R"(","r-on","r-off","nobody"]})", 200,
       R"({"online":[")" + on + R"(","r-on"]})"},
      {R"({"ids":[]})", 200, R"({"online":[]})"},
      {R"({"ids":"x"})", 400, ""},
      {R"({"ids":[1]})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = call("POST", "/v1/presence", c.body, b);
    EXPECT_EQ(r.status, c.status) << r.body;
    // For a refused request only the status is fixed, not the body.
    if (c.status == 200) {
      EXPECT_EQ(parse(r.body).to_text(), c.answer);
    }
  }
  // The scripted online mark counts as a link.
  auto s = parse_script("device-online " + Identity(0x32).public_hex() + " true");
  ASSERT_TRUE(s.ok()) << s.error();
  // The mark names the device by its public key, so it must use the seed that "off" was registered
  // with. The device has no link, yet it is now reported online.
  standin->set_script(std::move(s).value());
  const auto r = call("POST", "/v1/presence", R"({"ids":[")" + off + R"("]})", b);
  EXPECT_EQ(parse(r.body).to_text(), R"({"online":[")" + off + R"("]})");
}

TEST_F(WakePresence, ConnectedAppsFromTheScript) {
  const std::string token = sign_up("apps@example.com");
  const std::string other = sign_up("else@example.com");
  auto script = parse_script(
      "agent apps@example.com a1 Helper scopes=devices.read,shell last-used=2026-01-02T03:04:05Z\n"
      "agent apps@example.com a2 Quiet\n"
      "agent else@example.com b1 Theirs\n"
      "agent-activity apps@example.com {\"n\":1}\n"
      "agent-activity apps@example.com {\"n\":2}\n");
  ASSERT_TRUE(script.ok()) << script.error();
  standin->set_script(std::move(script).value());

  const auto list = parse(call("GET", "/v1/agents", "", token).body);
  const json::Value* agents = list.find("agents");
  ASSERT_TRUE(agents && agents->is_array());
  // The script names three apps, one of them under the other account, so this caller sees two.
  ASSERT_EQ(agents->if_array()->size(), 2u);
  const json::Value& first = agents->if_array()->front();
  EXPECT_EQ(text_at(first, "id"), "a1");
  EXPECT_EQ(text_at(first, "client_name"), "Helper");
  EXPECT_EQ(first.find("scopes")->to_text(), R"(["devices.read","shell"])");
  EXPECT_EQ(text_at(first, "last_used_at"), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(text_at(first, "client_id").empty());
  // This compares texts, which orders times correctly because the format is fixed and runs from
  // year down to second.
  EXPECT_GT(text_at(first, "expires_at"), text_at(first, "created_at"));
  // An app never used still has the member, with null as its value; in the same way missing scopes
  // become an empty array.
  EXPECT_EQ(*agents->if_array()->back().find("last_used_at"), json::Value(nullptr));
  EXPECT_EQ(agents->if_array()->back().find("scopes")->to_text(), "[]");

  // Activity is listed newest first, so the script's second line comes out ahead of its first.
  EXPECT_EQ(parse(call("GET", "/v1/agents/activity", "", token).body).to_text(), R"({"activity":[{"n":2},{"n":1}]})");
  EXPECT_EQ(parse(call("GET", "/v1/agents/activity", "", other).body).to_text(), R"({"activity":[]})");

  // An app of another account is answered just like an id that does not exist.
  EXPECT_EQ(call("DELETE", "/v1/agents/b1", "", token).status, 404u);  // another account's
  EXPECT_EQ(call("DELETE", "/v1/agents/a1", "", token).status, 204u);
  // Removal is not repeatable: the id is gone after the first DELETE.
  EXPECT_EQ(call("DELETE", "/v1/agents/a1", "", token).status, 404u);
  const auto after = parse(call("GET", "/v1/agents", "", token).body);
  ASSERT_EQ(after.find("agents")->if_array()->size(), 1u);
  EXPECT_EQ(text_at(after.find("agents")->if_array()->front(), "id"), "a2");
  EXPECT_EQ(call("GET", "/v1/agents").status, 401u);

  // An app line without a name, one with an unknown option and an activity line without valid JSON
  // are each refused when the script is parsed.
  EXPECT_FALSE(parse_script("agent apps@example.com a1").ok());
  EXPECT_FALSE(parse_script("agent apps@example.com a1 Name colour=red").ok());
  EXPECT_FALSE(parse_script("agent-activity apps@example.com {not json").ok());
}

TEST_F(WakePresence, PassThroughEcho) {
  const std::string token = sign_up("echo@example.com");
  // Without the line these paths are no one's yet.
  EXPECT_EQ(call("GET", "/v1/orgs/abc", "", token).status, 404u);
  // The second line scripts an answer for a path that the echo covers too, so the case for it
  // below shows which of the two wins.
  auto script = parse_script("pass-through-echo\nanswer GET /v1/scripts/x 0 500 empty");
  ASSERT_TRUE(script.ok()) << script.error();
  standin->set_script(std::move(script).value());
  struct Case {
    std::string method, target, body, answer;
  };
  // The echoed path includes the query string and keeps the letter case of the id. "body" appears
  // only when the request had one, and as JSON rather than as quoted text.
  const Case cases[] = {
      {"GET", "/v1/orgs", "", R"({"method":"GET","path":"/v1/orgs"})"},
      {"GET", "/v1/orgs/o1/events?limit=5&kind=join", "",
       R"({"method":"GET","path":"/v1/orgs/o1/events?limit=5&kind=join"})"},
      {"PATCH", "/v1/scripts/0F8E2A8C-3B7D-4E2A-9C1F-5D6E7F8A9B0C", R"({"a":1})",
       R"({"method":"PATCH","path":"/v1/scripts/0F8E2A8C-3B7D-4E2A-9C1F-5D6E7F8A9B0C","body":{"a":1}})"},
      // Ahead of a scripted answer for the same path.
      {"GET", "/v1/scripts/x", "", R"({"method":"GET","path":"/v1/scripts/x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = call(c.method, c.target, c.body, token);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(parse(r.body).to_text(), c.answer);
  }
  // The organisation device list keeps its own rule: the groups' devices.
  EXPECT_EQ(call("GET", "/v1/orgs/devices", "", token).body, "{\"devices\":[]}");
  // The echo matches whole path segments: /v1/orgsx merely begins with the same letters and stays
  // unknown.
  EXPECT_EQ(call("GET", "/v1/orgsx", "", token).status, 404u);
  // The line takes no argument, so even "yes" is a parse error.
  EXPECT_FALSE(parse_script("pass-through-echo yes").ok());
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
