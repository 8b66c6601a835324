#include <gtest/gtest.h>

#include "app/account/device_commands.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/request.hpp"
#include "app/host_keys/device_key_cache.hpp"
#include "commands_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;

class DeviceCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    start_dispatcher([&](commands::Registry& r) { register_device_commands(r, app_); });
    // The key cache is reached through free functions and outlives a test's fixture. Clearing it
    // here and again in TearDown keeps keys from one test out of the next.
    host_keys::forget();
  }
  void TearDown() override {
    host_keys::forget();
    CommandsFixture::TearDown();
  }
  // Signed in, this device registered; its id on the server.
  std::string devcmd_registered(const std::string& email) {
    signed_in(email);
    EXPECT_TRUE(run(register_device(app_, true)).ok());
    auto id = account().with([](Account::Fields& f) { return f.file.device_id; });
    standin_->clear_log();
    clear_records();
    return id.value_or("");
  }
  // The comparison adds 1 for a matching event and 0 for another.
  std::size_t devcmd_events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name == name;
    return n;
  }
  // Gives the name from the live settings, or an empty string when no AppState is managed.
  std::string devcmd_name_in_settings() {
    auto st = states_.try_get<state::AppState>();
    return st ? st->settings->get().device_name : std::string();
  }
};

TEST_F(DeviceCommands, TheOwnListAndAPatchOfTheCurrentDeviceFollowTheServer) {
  const std::string id = devcmd_registered("dev-list@x.test");
  ASSERT_FALSE(id.empty());

  auto listed = call("account_devices", "{}");
  ASSERT_TRUE(listed.ok) << listed.value.to_text();
  ASSERT_TRUE(listed.value.is_array());
  ASSERT_EQ(listed.value.if_array()->size(), 1u);
  EXPECT_EQ(text_of((*listed.value.if_array())[0], "id"), id);

  // A rename of this device: trimmed on the way, applied here from the answer.
  auto renamed = call("account_rename_device", R"({"id":")" + id + R"(","name":"  Study desk \t"})");
  ASSERT_TRUE(renamed.ok) << renamed.value.to_text();
  // The log is not cleared within this test, so the requests on this path add up: one after the
  // rename, two after the permission change, and the DELETE last.
  const auto patches = requests_to("/v1/devices/" + id);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].method, "PATCH");
  // "  Study desk \t" loses its outer blanks but keeps the inner space, and the body holds nothing
  // except the name.
  EXPECT_EQ(body_of(patches[0]).to_text(), R"({"name":"Study desk"})");
  EXPECT_EQ(text_of(renamed.value, "name"), "Study desk");
  // The rename shows up locally in two places, the settings and exactly one event for the page.
  EXPECT_EQ(devcmd_name_in_settings(), "Study desk");
  EXPECT_EQ(devcmd_events(kDeviceNameEvent), 1u);

  auto allowed = call("account_kvm_allow_agent", R"({"id":")" + id + R"(","allow":true})");
  ASSERT_TRUE(allowed.ok) << allowed.value.to_text();
  const auto second = requests_to("/v1/devices/" + id);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(body_of(second[1]).to_text(), R"({"allow_agent":true})");
  ASSERT_TRUE(allowed.value.find("allow_agent"));
  EXPECT_EQ(allowed.value.find("allow_agent")->to_text(), "true");

  auto removed = call("account_remove_device", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(removed.ok) << removed.value.to_text();
  // A successful removal has nothing to show, so the page gets null.
  EXPECT_TRUE(removed.value.is_null());
  EXPECT_EQ(requests_to("/v1/devices/" + id).back().method, "DELETE");
  EXPECT_TRUE(account().signed_in_or_guest()) << "removing this device's record does not sign out";
  // Listing again proves the record is gone on the server and that the session still works for a
  // further call.
  auto after = call("account_devices", "{}");
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value.to_text(), "[]");
}

TEST_F(DeviceCommands, AnswersAsTheServerShapesThem) {
  devcmd_registered("dev-shape@x.test");
  const std::string key(64, 'a');
  const std::string listed_device = R"({"id":"d1","online":true,"relay_id":"123456789","public_key":")" + key +
                                    R"(","protocol":1})";
  struct Case {
    std::string script, command, args;
    bool ok;
    std::string answer;  // the whole answer, or the error's detail
    std::optional<std::uint16_t> status;
  };
  // A list answer without devices, {} or [], becomes an empty array, so the page can iterate it in
  // either case. A PATCH answer without a device becomes null. Failures keep the server's status
  // and detail.
  const Case cases[] = {
      {"answer GET /v1/devices 1 200 json {}\n", "account_devices", "{}", true, "[]", {}},
      {"answer GET /v1/devices 1 200 json []\n", "account_devices", "{}", true, "[]", {}},
      {"answer GET /v1/devices 1 503 json {\"detail\":\"down\"}\n", "account_devices", "{}", false, "down", 503},
      {"", "account_shared_devices", "{}", true, "[]", {}},  // no organisations: no shared devices
      {"org-devices [" + listed_device + "]\n", "account_shared_devices", "{}", true, "[" + listed_device + "]", {}},
      {"answer GET /v1/orgs/devices 1 500 json {\"detail\":\"no\"}\n", "account_shared_devices", "{}", false, "no",
       500},
      {"answer PATCH /v1/devices/d2 1 200 json {}\n", "account_rename_device", R"({"id":"d2","name":"x"})", true,
       "null", {}},
      {"answer PATCH /v1/devices/d2 1 200 json {}\n", "account_kvm_allow_agent", R"({"id":"d2","allow":false})", true,
       "null", {}},
      {"", "account_remove_device", R"({"id":"unknown_1"})", false, "", 404},
      {"", "account_rename_device", R"({"id":"unknown_1","name":"n"})", false, "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.script);
    script(c.script);
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << a.value.to_text();
    if (c.ok) {
      // The expected text is parsed and written again, so both sides go through the same
      // serialiser and spacing in the table does not matter.
      EXPECT_EQ(a.value.to_text(), json::Value::parse(c.answer).value().to_text());
    } else {
      // An empty answer in a failing row means the detail is not compared. The status still is.
      if (!c.answer.empty()) {
        EXPECT_EQ(text_of(a.value, "detail"), c.answer);
      }
      const json::Value* s = a.value.find("status");
      // A failing row must name its status, since an unset one stops the test here.
      ASSERT_TRUE(s && c.status);
      EXPECT_EQ(s->to_text(), std::to_string(*c.status));
    }
  }
  EXPECT_EQ(devcmd_events(kDeviceNameEvent), 0u) << "no answer named this device";
}

TEST_F(DeviceCommands, ListedKeysReachTheHostKeyCache) {
  devcmd_registered("dev-keys@x.test");
  const std::string key(64, 'b');
  // The own list arrives inside a "devices" member and the shared one as a bare array. Both
  // devices carry the same key, so only the relay id tells them apart.
  script(R"(answer GET /v1/devices 1 200 json {"devices":[{"id":"d1","online":true,"relay_id":"223456789","public_key":")" +
         key + R"(","protocol":1}]})" + "\n" + R"(org-devices [{"id":"d2","online":true,"relay_id":"323456789","public_key":")" +
         key + R"(","protocol":1}])" + "\n");
  ASSERT_TRUE(call("account_devices", "{}").ok);
  ASSERT_TRUE(call("account_shared_devices", "{}").ok);
  // The lists hold relay ids as strings while the cache is asked by number. The id starting with 2
  // can only come from the own list and the one starting with 3 only from the shared list, so each
  // command is shown to fill the cache itself.
  EXPECT_TRUE(std::holds_alternative<host_keys::KnownKey>(host_keys::cached_key(223456789, false)));
  EXPECT_TRUE(std::holds_alternative<host_keys::KnownKey>(host_keys::cached_key(323456789, false)));
}

TEST_F(DeviceCommands, ARenameOfAnotherDeviceLeavesThisOneAlone) {
  devcmd_registered("dev-other@x.test");
  const std::string before = devcmd_name_in_settings();
  // These are raw JSON values for "current": false, the string "true" and null. None of them may
  // count as this device, so only a real boolean true could make the rename apply here.
  for (const char* current : {"false", "\"true\"", "null"}) {
    script(std::string(R"(answer PATCH /v1/devices/d9 1 200 json {"device":{"id":"d9","name":"Elsewhere","current":)") +
           current + "}}\n");
    auto a = call("account_rename_device", R"({"id":"d9","name":"Elsewhere"})");
    ASSERT_TRUE(a.ok) << current;
    // The page still gets the other device's new name, while this device's settings and events
    // stay as they were.
    EXPECT_EQ(text_of(a.value, "name"), "Elsewhere");
    EXPECT_EQ(devcmd_name_in_settings(), before) << current;
  }
  EXPECT_EQ(devcmd_events(kDeviceNameEvent), 0u);
}

TEST_F(DeviceCommands, RefusedBeforeAnythingIsSent) {
  // One character over the accepted length. The 64-character id below is the longest that passes.
  const std::string long_id(65, 'a');
  const std::string longest(64, 'a');
  struct Case {
    bool signed_in;
    std::string command, args, detail;
  };
  std::vector<Case> cases;
  // Each of these would alter or break the request path if it were pasted in: a step up, a slash,
  // a space, a non-ASCII letter, a percent escape, a query, or nothing at all.
  for (const std::string& bad : {std::string(""), std::string("../me"), std::string("a/b"), std::string("a b"),
                                 std::string("d\xc3\xa9v"), std::string("a%2F"), std::string("a?x=1"), long_id}) {
    // Serialising adds the quotes and any escapes, so the arguments stay valid JSON and the
    // refusal comes from the id check, not from parsing.
    const std::string id = json::Value(bad).to_text();
    cases.push_back({true, "account_remove_device", R"({"id":)" + id + "}", std::string(kBadDeviceIdText)});
    cases.push_back({true, "account_rename_device", R"({"id":)" + id + R"(,"name":"n"})", std::string(kBadDeviceIdText)});
    cases.push_back({true, "account_kvm_allow_agent", R"({"id":)" + id + R"(,"allow":true})", std::string(kBadDeviceIdText)});
  }
  for (const char* command : {"account_devices", "account_shared_devices"})
    cases.push_back({false, command, "{}", std::string(kSignedOutDetail)});
  // Signed out with an acceptable id, the error is about the session and not the id. That also
  // shows 64 characters pass the check, as does A-z_9 below with both letter cases, a dash, an
  // underscore and a digit.
  cases.push_back({false, "account_remove_device", R"({"id":")" + longest + R"("})", std::string(kSignedOutDetail)});
  cases.push_back({false, "account_rename_device", R"({"id":"A-z_9","name":"n"})", std::string(kSignedOutDetail)});
  cases.push_back({false, "account_kvm_allow_agent", R"({"id":"A-z_9","allow":true})", std::string(kSignedOutDetail)});
  // One sign-in serves all rows. The token is kept so the loop can put it back or take it away
  // without further requests.
  const std::string token = signed_in("dev-refuse@x.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    account().with([&](Account::Fields& f) {
      if (c.signed_in) {
        f.file.token = token;
      } else {
        f.file.token.reset();
      }
    });
    // Cleared for each row, so the empty log afterwards speaks for this command alone.
    standin_->clear_log();
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(text_of(a.value, "detail"), c.detail);
    EXPECT_TRUE(standin_->requests().empty()) << "nothing sent";
  }
  // A wrong argument type is the shell's refusal, also before any call.
  standin_->clear_log();
  // "yes" is a string where a boolean is expected, and it is refused instead of being converted.
  EXPECT_FALSE(call("account_kvm_allow_agent", R"({"id":"d1","allow":"yes"})").ok);
  EXPECT_TRUE(standin_->requests().empty());
}

}  // namespace
}  // namespace kestrune::app::account::testing
