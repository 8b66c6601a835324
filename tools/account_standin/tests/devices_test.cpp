// Devices and key proofs: registration with every kind of proof, the proof
// rule, device ids across sign-ins, the device lists, changes and removal,
// the trust answer.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;

class Devices : public StandinTest {};

TEST_F(Devices, ChallengeAnswersTheServerKey) {
  const auto c = challenge();
  EXPECT_EQ(text_at(c, "server_key"), standin->server_key_hex());
  EXPECT_EQ(text_at(c, "server_key").size(), 64u);
  // Each request gets a fresh challenge: the second call here must not repeat the first value.
  EXPECT_NE(text_at(c, "challenge"), text_at(challenge(), "challenge"));
  EXPECT_EQ(call("POST", "/v1/proof/challenge", "{}").status, 405u);
}

// Without require_proof a bad proof does not stop a registration: every case is answered 200, and
// only the log shows the verdict. The cases share one account and one key and run in table order.
TEST_F(Devices, ProofVerdictsOfRegistrations) {
  const std::string token = sign_up("proof@example.com");
  const Identity id(0x21);
  const Identity other(0x22);
  // Each case makes a proof, perhaps spoils it, and registers with it.
  struct Case {
    std::string name;
    std::function<std::optional<json::Value>()> proof;
    ProofVerdict verdict;
  };
  // Filled when the "valid" case runs, not when the table is built, because the lambdas capture by
  // reference. The next case sends the same proof again, with its challenge already spent, so
  // these two rows have to stay in this order.
  json::Value reused;
  const std::vector<Case> cases = {
      {"valid", [&] { return reused = proof_for(id, kDeviceContext); }, ProofVerdict::Valid},
      {"reused challenge", [&] { return reused; }, ProofVerdict::Invalid},
      {"changed mac",
       [&] {
         json::Value p = proof_for(id, kDeviceContext);
         std::string mac = text_at(p, "mac");
         // Picks a first character that is sure to differ: 'A' becomes 'B' and anything else
         // becomes 'A'. The length stays the same, so only the value of the mac is wrong.
         mac[0] = mac[0] == 'A' ? 'B' : 'A';
         p.set("mac", mac);
         return p;
       },
       ProofVerdict::Invalid},
      {"other context", [&] { return proof_for(id, kRelayKeyContext); }, ProofVerdict::Invalid},
      {"other key", [&] { return proof_for(other, kDeviceContext); }, ProofVerdict::Invalid},
      {"old challenge",
       [&] {
         json::Value p = proof_for(id, kDeviceContext);
         // Moves the fixture's clock on by exactly the lifetime, which already makes the challenge
         // too old. The clock is not set back, so a case added below that needs a fresh challenge
         // must fetch its own afterwards.
         clock.advance(kChallengeLifetime);
         return p;
       },
       ProofVerdict::Invalid},
      {"not a challenge of ours",
       [&] { return make_proof(id, standin->server_key_hex(), "made-up", kDeviceContext); }, ProofVerdict::Invalid},
      {"not an object", [&] { return json::Value("proof"); }, ProofVerdict::Invalid},
      {"absent", [&] { return std::nullopt; }, ProofVerdict::Absent},
  };
  for (const auto& c : cases) {
    json::Value body = device_body(id);
    // A nullopt leaves the "proof" member out of the body, which is logged as Absent. A member of
    // the wrong type, such as the string in "not an object", counts as Invalid instead.
    if (auto p = c.proof()) body.set("proof", *p);
    const auto r = call("PUT", "/v1/devices/current", body, token);
    EXPECT_EQ(r.status, 200u) << c.name << ": " << r.body;
    EXPECT_EQ(last("/v1/devices/current").proof, c.verdict) << c.name;
  }
  // Nine registrations succeeded, but only the first carried a proof that held, so the counter
  // stands at 1.
  EXPECT_EQ(standin->counters().proofs_valid, 1u);
}

TEST_F(Devices, RequireProofRefusesWhatIsNotValid) {
  Options o;
  // With this option the verdict decides the answer: whatever is not Valid gets a 403 instead of
  // being merely logged.
  o.script.require_proof = true;
  start(std::move(o));
  const std::string token = sign_up("strict@example.com");
  const Identity id(0x31);
  const auto absent = call("PUT", "/v1/devices/current", device_body(id), token);
  EXPECT_EQ(absent.status, 403u);
  EXPECT_EQ(text_at(parse(absent.body), "detail"), kProofRequiredText);
  EXPECT_EQ(last("/v1/devices/current").proof, ProofVerdict::Absent);

  json::Value body = device_body(id);
  // This proof is made with the right key and a real challenge but for another context. It gets
  // the same 403 as a missing one; the log tells the two apart.
  body.set("proof", proof_for(id, kRelayGuestContext));
  EXPECT_EQ(call("PUT", "/v1/devices/current", body, token).status, 403u);
  EXPECT_EQ(last("/v1/devices/current").proof, ProofVerdict::Invalid);

  // The two refusals leave nothing behind that blocks the key: the same token and identity
  // register once a valid proof comes with them.
  EXPECT_TRUE(register_device(token, id).is_object());
  EXPECT_EQ(last("/v1/devices/current").proof, ProofVerdict::Valid);
}

// Each case spoils one member of an otherwise good body, so the 400 can only come from that
// member. Values are not converted: the text "6" is no protocol number and the number 1 is no
// boolean.
TEST_F(Devices, MembersAreCheckedForTheirTypes) {
  const std::string token = sign_up("types@example.com");
  const Identity id(0x41);
  const std::vector<std::pair<std::string, json::Value>> cases = {
      {"name", json::Value(5)},         {"platform", json::Value(true)},     {"app_version", json::Value(1.5)},
      {"protocol", json::Value("6")},   {"allow_agent", json::Value("yes")}, {"allow_shell", json::Value(1)},
      {"relay_id", json::Value(12345)}, {"public_key", json::Value(1)},      {"wake", json::Value::array()},
      {"inventory", json::Value("{}")},
  };
  for (const auto& [member, value] : cases) {
    json::Value body = device_body(id);
    body.set(member, value);
    const auto r = call("PUT", "/v1/devices/current", body, token);
    EXPECT_EQ(r.status, 400u) << member;
    // The name is looked for together with its quotes, so the detail has to cite the member itself
    // and not just contain the word by chance.
    EXPECT_NE(text_at(parse(r.body), "detail").find("\"" + member + "\""), std::string::npos) << member;
  }
  json::Value short_key = device_body(id);
  // "abcd" is a string and so passes the type check; it fails on the form of a key, which has a
  // text of its own.
  short_key.set("public_key", "abcd");
  EXPECT_EQ(text_at(parse(call("PUT", "/v1/devices/current", short_key, token).body), "detail"), kPublicKeyText);
  // The body has to be a JSON object: an array is refused, and so is an empty body.
  EXPECT_EQ(call("PUT", "/v1/devices/current", "[1]", token).status, 400u);
  EXPECT_EQ(call("PUT", "/v1/devices/current", "", token).status, 400u);
}

// A device id hangs on the account and the public key, not on the session. A second sign-in with
// the same key gets the old id back, while another key under that same session gets a new one.
TEST_F(Devices, AnswerIsTheStoredRecordAndASecondSignInKeepsTheId) {
  // Login body for the second session below; its address and password must match the ones given to
  // sign_up.
  json::Value up = json::Value::object();
  up.set("email", "keep@example.com");
  up.set("password", "pw");
  const std::string first = sign_up("keep@example.com", "pw");
  const Identity id(0x51);
  const auto device = register_device(first, id);
  EXPECT_EQ(text_at(device, "name"), "desk");
  EXPECT_EQ(*device.find("current"), json::Value(true));
  EXPECT_EQ(*device.find("online"), json::Value(false));
  EXPECT_EQ(*device.find("allow_agent"), json::Value(false));
  EXPECT_EQ(text_at(device, "public_key"), id.public_hex());
  // The proof serves the registration only and must not come back as part of the record.
  EXPECT_EQ(device.find("proof"), nullptr);
  const std::string device_id = text_at(device, "id");
  // 36 characters is the length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(device_id.size(), 36u);

  const auto again = call("POST", "/v1/auth/login", up);
  const std::string second = text_at(parse(again.body), "token");
  EXPECT_EQ(text_at(register_device(second, id), "id"), device_id);
  EXPECT_NE(text_at(register_device(second, Identity(0x52)), "id"), device_id);
}

// The refusal works for each permission by itself: both are asked for, allow_agent comes back
// false and allow_shell stays true.
TEST_F(Devices, RefusedPermissionsAreAnsweredFalse) {
  Options o;
  o.script.refuse_allow_agent = true;
  start(std::move(o));
  const std::string token = sign_up("perm@example.com");
  json::Value body = device_body(Identity(0x61));
  body.set("allow_agent", true);
  body.set("allow_shell", true);
  const auto r = call("PUT", "/v1/devices/current", body, token);
  // Copies the device out, since find points into the temporary that parse returns and that
  // temporary ends with this statement.
  const auto device = *parse(r.body).find("device");
  EXPECT_EQ(*device.find("allow_agent"), json::Value(false));
  EXPECT_EQ(*device.find("allow_shell"), json::Value(true));
}

// "current" depends on who asks, "online" on whether the device's session holds a link. Two
// sessions of one account, each with its own key, make the difference visible.
TEST_F(Devices, ListsShowCurrentForTheCallerAndOnlineWhileTheLinkIsOpen) {
  json::Value up = json::Value::object();
  up.set("email", "two@example.com");
  up.set("password", "pw");
  const std::string laptop = sign_up("two@example.com", "pw");
  const std::string desktop = text_at(parse(call("POST", "/v1/auth/login", up).body), "token");
  const Identity laptop_id(0x71), desktop_id(0x72);
  const std::string laptop_device = text_at(register_device(laptop, laptop_id), "id");
  register_device(desktop, desktop_id);

  // Keyed by public key, so the checks do not depend on the order in which the server lists the
  // devices.
  auto list = [&](const std::string& token) {
    // Kept in a named value because the loop below walks an array inside it; a temporary would be
    // gone before the first step.
    const auto v = parse(call("GET", "/v1/devices", "", token).body);
    std::map<std::string, std::pair<bool, bool>> by_key;  // public key: current, online
    for (const auto& d : *v.find("devices")->if_array())
      by_key[text_at(d, "public_key")] = {*d.find("current")->if_bool(), *d.find("online")->if_bool()};
    return by_key;
  };
  auto seen = list(laptop);
  // The size comes first because operator[] gives {false, false} for a key that is missing, which
  // would look just like a device that is offline and not current.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[laptop_id.public_hex()], std::make_pair(true, false));
  EXPECT_EQ(seen[desktop_id.public_hex()], std::make_pair(false, false));

  {
    // The link belongs to this block: leaving it destroys the client, and that is what later turns
    // the laptop offline.
    auto link = LinkClient::open(client_options(), laptop);
    ASSERT_TRUE(link.ok()) << link.error().text;
    // Waiting for the welcome makes sure that the server has taken the link up before the list is
    // asked for.
    ASSERT_TRUE((*link)->read());  // the welcome
    seen = list(desktop);
    EXPECT_EQ(seen[laptop_id.public_hex()], std::make_pair(false, true));
    EXPECT_EQ(seen[desktop_id.public_hex()], std::make_pair(true, false));
  }
  const auto user = LinkOwner{.user_id = *standin->user_id("two@example.com")};
  // The server notices the end of a link in its own time. Without this wait the next list could
  // still show the laptop online.
  ASSERT_TRUE(standin->wait_until([&] { return standin->open_links(user) == 0; }, kWait));
  EXPECT_EQ(list(desktop)[laptop_id.public_hex()], std::make_pair(false, false));

  // The script may say otherwise.
  standin->update_script([&](Script& s) { s.device_online[laptop_id.public_hex()] = true; });
  // The scripted value wins over the real state: no link is open, yet the laptop is listed as
  // online.
  EXPECT_EQ(list(desktop)[laptop_id.public_hex()], std::make_pair(false, true));
  EXPECT_FALSE(laptop_device.empty());
}

TEST_F(Devices, ChangesAndRemoval) {
  const std::string token = sign_up("change@example.com");
  const std::string stranger = sign_up("stranger@example.com");
  const std::string id = text_at(register_device(token, Identity(0x81)), "id");
  // Only the members to be changed are sent; a PATCH does not need the whole device body.
  json::Value change = json::Value::object();
  change.set("name", "studio");
  change.set("allow_shell", true);
  change.set("alert_offline", false);
  const auto r = call("PATCH", "/v1/devices/" + id, change, token);
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto device = *parse(r.body).find("device");
  EXPECT_EQ(text_at(device, "name"), "studio");
  EXPECT_EQ(*device.find("allow_shell"), json::Value(true));
  EXPECT_EQ(*device.find("alert_offline"), json::Value(false));
  EXPECT_EQ(*device.find("current"), json::Value(true));

  // One member of the wrong type refuses the whole change, although the other three are still
  // good.
  change.set("allow_agent", "on");
  EXPECT_EQ(call("PATCH", "/v1/devices/" + id, change, token).status, 400u);
  // The body still holds the bad allow_agent, yet the stranger gets 404 and not 400: whose device
  // it is gets checked before the body is.
  EXPECT_EQ(call("PATCH", "/v1/devices/" + id, change, stranger).status, 404u);
  EXPECT_EQ(call("DELETE", "/v1/devices/" + id, "", stranger).status, 404u);
  // The path exists but knows PATCH and DELETE here, hence 405 for a GET rather than 404.
  EXPECT_EQ(call("GET", "/v1/devices/" + id, "", token).status, 405u);
  EXPECT_EQ(call("DELETE", "/v1/devices/" + id, "", token).status, 204u);
  // Removing is not repeatable: the first DELETE gives 204, and the id is unknown from then on.
  EXPECT_EQ(call("DELETE", "/v1/devices/" + id, "", token).status, 404u);
  EXPECT_TRUE(parse(call("GET", "/v1/devices", "", token).body).find("devices")->if_array()->empty());
}

TEST_F(Devices, SharedListComesFromGroupsOrTheScript) {
  const std::string token = sign_up("org@example.com");
  const auto none = call("GET", "/v1/orgs/devices", "", token);
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "{\"devices\":[]}");
  // org_devices holds the text of a JSON array, and the answer carries it as the value of
  // "devices".
  standin->update_script([](Script& s) { s.org_devices = "[{\"id\":\"shared-1\",\"relay_id\":\"123456789\"}]"; });
  const auto r = call("GET", "/v1/orgs/devices", "", token);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"devices\":[{\"id\":\"shared-1\",\"relay_id\":\"123456789\"}]}");
}

TEST_F(Devices, TrustAnswers) {
  const std::string token = sign_up("trust@example.com");
  const Identity mine(0x91), theirs(0x92), scripted(0x93);
  register_device(token, mine);
  // parse_body reads the script's own notation, so "text down" becomes a plain body "down". The
  // key itself is registered nowhere; the 503 comes from the script alone.
  standin->update_script([&](Script& s) { s.trust[scripted.public_hex()] = TrustAnswer{503, *parse_body("text down")}; });
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  // The same key in upper case is no valid path: it gets 404, where the lower-case form gets 200
  // with "trusted" false.
  std::string upper = theirs.public_hex();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"/v1/trust/" + mine.public_hex(), 200, "{\"trusted\":true,\"kind\":\"account\"}"},
      {"/v1/trust/" + theirs.public_hex(), 200, "{\"trusted\":false}"},
      {"/v1/trust/" + scripted.public_hex(), 503, "down"},
      {"/v1/trust/" + upper, 404, "{\"detail\":\"Not found.\"}"},
      {"/v1/trust/abc", 404, "{\"detail\":\"Not found.\"}"},
  };
  for (const auto& c : cases) {
    const auto r = call("GET", c.path, "", token);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // Without a token even a key that the account trusts gives no answer but 401.
  EXPECT_EQ(call("GET", "/v1/trust/" + mine.public_hex()).status, 401u);
}

// A seeded device lists as a registered one would, can be renamed and
// removed, and a second pass over the script does not add it again.
TEST_F(Devices, SeededDevicesListLikeRegisteredOnes) {
  const std::string token = sign_up("seed@example.com");
  const Identity mine(0xa1);
  register_device(token, mine);
  // Quotes hold a name with a space together. The Board literals join into one script line, as the
  // line break comes only after platform=linux. Ghost belongs to an address nobody signed up with,
  // so it must not appear in this account's list.
  const auto parsed = parse_script(
      "device seed@example.com \"Study PC\" platform=windows online=true relay_id=987654321 app_version=1.2.3 allow_agent=true\n"
      "device seed@example.com Laptop\n"
      "device seed@example.com Board can_wake=true alert_offline=true alert_disk=false inventory_at=2026-01-02T03:04:05Z "
      "inventory={\"os\":\"Debian 12\",\"disks\":[{\"mount\":\"/\",\"total_bytes\":2000000000000,\"free_bytes\":9000000000}]} "
      "platform=linux\n"
      "device nobody@example.com Ghost\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  standin->update_script([&](Script& s) { s.devices = parsed.value().devices; });
  auto listed = [&] {
    std::map<std::string, json::Value> by_name;
    const json::Value answer = parse(call("GET", "/v1/devices", "", token).body);
    for (const auto& d : *answer.find("devices")->if_array())
      by_name[text_at(d, "name")] = d;
    return by_name;
  };
  auto seen = listed();
  // Four are the registered device plus Study PC, Laptop and Board.
  ASSERT_EQ(seen.size(), 4u);
  const json::Value& board = seen["Board"];
  EXPECT_EQ(*board.find("can_wake")->if_bool(), true);
  EXPECT_EQ(*board.find("alert_offline")->if_bool(), true);
  EXPECT_EQ(*board.find("alert_disk")->if_bool(), false);
  EXPECT_EQ(text_at(board, "inventory_at"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(text_at(*board.find("inventory"), "os"), "Debian 12");
  EXPECT_EQ(board.find("inventory")->find("disks")->if_array()->size(), 1u);
  // A member that the script line leaves out can be missing from the answer altogether, as
  // can_wake and relay_id are for Laptop. Others fall back to a value: platform to linux, online
  // and allow_shell to false.
  EXPECT_EQ(seen["Laptop"].find("can_wake"), nullptr);
  // A reference into a std::map stays good while other entries are looked up or added, so study
  // can still be used after the lookups of Laptop below.
  const json::Value& study = seen["Study PC"];
  EXPECT_EQ(text_at(study, "platform"), "windows");
  EXPECT_EQ(text_at(study, "relay_id"), "987654321");
  EXPECT_EQ(text_at(study, "app_version"), "1.2.3");
  EXPECT_EQ(*study.find("allow_agent")->if_bool(), true);
  EXPECT_EQ(*study.find("allow_shell")->if_bool(), false);
  EXPECT_EQ(*study.find("online")->if_bool(), true);
  EXPECT_EQ(*study.find("current")->if_bool(), false);
  EXPECT_EQ(text_at(seen["Laptop"], "platform"), "linux");
  EXPECT_EQ(seen["Laptop"].find("relay_id"), nullptr);
  EXPECT_EQ(*seen["Laptop"].find("online")->if_bool(), false);

  standin->update_script([&](Script& s) { s.devices = parsed.value().devices; });
  EXPECT_EQ(listed().size(), 4u) << "a second pass added the seeded devices again";

  // The id is read from the first listing; later calls of listed() build maps of their own and
  // leave that one alone.
  const std::string id = text_at(study, "id");
  json::Value rename = json::Value::object();
  rename.set("name", "Den");
  EXPECT_EQ(call("PATCH", "/v1/devices/" + id, rename, token).status, 200u);
  EXPECT_EQ(listed().count("Den"), 1u);
  EXPECT_EQ(call("DELETE", "/v1/devices/" + id, "", token).status / 100, 2u);
  // Four less the removed one; the seeded device does not return by itself after a DELETE.
  EXPECT_EQ(listed().size(), 3u);
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
