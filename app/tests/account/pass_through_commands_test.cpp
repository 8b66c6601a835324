#include <gtest/gtest.h>

#include "app/account/presence_commands.hpp"
#include "app/i18n/tr.hpp"
#include "commands_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;

const std::string kPtcOrg = "/v1/orgs/0f8fad5b-d9cb-469f-a165-70867728950e";
// The id is in upper case here and in lower case above, so both spellings are covered.
const std::string kPtcScript = "/v1/scripts/0F8FAD5B-D9CB-469F-A165-70867728950E";

std::string ptc_args(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
  json::Value v = json::Value::object();
  v.set("method", method);
  v.set("path", path);
  // Without a body the key is left out, which differs from the text "null", which sets a JSON
  // null. The text has to be valid JSON.
  if (body) v.set("body", json::Value::parse(*body).value());
  return v.to_text();
}

class PassThroughCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    start_dispatcher([&](commands::Registry& r) { register_pass_through_commands(r, app_); });
  }

  // What reached the server since the log was cleared, as "METHOD target [body]", the query kept.
  std::vector<std::string> ptc_requests() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->requests())
      out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    return out;
  }
};

TEST_F(PassThroughCommands, AllowedCallsGoOutAndRefusedOnesSendNothing) {
  signed_in("orgs@x.test");
  // One script: a later one replaces it.
  script("answer * /v1/org* 0 200 json {\"from\":\"orgs\"}\nanswer * /v1/scripts* 0 200 json {\"from\":\"scripts\"}");
  struct Case {
    std::string command, method, path;
    std::optional<std::string> body;
    std::string sent;     // the request line the server saw; empty when refused
    std::string refusal;  // the detail of the refusal
  };
  // Organization calls have separate texts for a bad method and a bad path, so the cases can show
  // which was judged first. Script calls have one text for both.
  const std::string org_method = "This method is not part of the organization API.";
  const std::string org_path = "This path is not part of the organization API.";
  const std::string scripts = "This call is not part of the script API.";
  // Methods match exactly, so lower case, a trailing space or a line break is refused. Queries are
  // limited to certain names on certain paths: limit and kind pass on an organization's events,
  // but page, a limit without a value, or a limit on the plain list do not. GET and DELETE go out
  // without the body they were given, and a null body on POST counts as none. A script id needs
  // its hyphens.
  const std::vector<Case> cases = {
      {"account_org_call", "GET", "/v1/orgs", {}, "GET /v1/orgs", ""},
      {"account_org_call", "GET", "/v1/orgs/", {}, "", org_path},
      {"account_org_call", "GET", kPtcOrg + "/events?limit=20&kind=login", {},
       "GET " + kPtcOrg + "/events?limit=20&kind=login", ""},
      {"account_org_call", "GET", kPtcOrg + "/events?page=2", {}, "", org_path},
      {"account_org_call", "GET", kPtcOrg + "/events?limit", {}, "", org_path},
      {"account_org_call", "GET", "/v1/orgs?limit=5", {}, "", org_path},
      {"account_org_call", "get", "/v1/orgs", {}, "", org_method},
      {"account_org_call", "HEAD", "/v1/orgs", {}, "", org_method},
      {"account_org_call", "GET\r\nX: y", "/v1/orgs", {}, "", org_method},
      {"account_org_call", "GET ", "/v1/orgs", {}, "", org_method},
      // The method is judged first.
      {"account_org_call", "OPTIONS", "/v1/agents", {}, "", org_method},
      {"account_org_call", "DELETE", kPtcOrg, R"({"x":1})", "DELETE " + kPtcOrg, ""},
      {"account_org_call", "GET", kPtcOrg, R"({"x":1})", "GET " + kPtcOrg, ""},
      {"account_org_call", "POST", "/v1/orgs", {}, "POST /v1/orgs", ""},
      {"account_org_call", "POST", "/v1/orgs", "null", "POST /v1/orgs", ""},
      {"account_org_call", "POST", "/v1/orgs", R"({"name":"A"})", R"(POST /v1/orgs {"name":"A"})", ""},
      {"account_org_call", "PUT", kPtcOrg + "/sso", R"({"on":true})", "PUT " + kPtcOrg + R"(/sso {"on":true})", ""},
      {"account_org_call", "PATCH", kPtcOrg, R"([1])", "PATCH " + kPtcOrg + " [1]", ""},
      {"account_org_call", "GET", "/v1/scripts", {}, "", org_path},
      {"account_scripts_call", "PUT", kPtcScript, R"({"a":1})", "", scripts},
      {"account_scripts_call", "GET", "/v1/scripts/runs?limit=5", {}, "", scripts},
      {"account_scripts_call", "PATCH", kPtcScript, R"({"a":1})", "PATCH " + kPtcScript + R"( {"a":1})", ""},
      {"account_scripts_call", "PATCH", "/v1/scripts/0F8FAD5BD9CB469FA16570867728950E", {}, "", scripts},
      {"account_scripts_call", "DELETE", kPtcScript, R"({"a":1})", "DELETE " + kPtcScript, ""},
      {"account_scripts_call", "POST", "/v1/scripts/runs", R"({"ids":[]})", R"(POST /v1/scripts/runs {"ids":[]})", ""},
      {"account_scripts_call", "GET", "/v1/scripts", R"({"a":1})", "GET /v1/scripts", ""},
      {"account_scripts_call", "GET", "/v1/orgs", {}, "", scripts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.method + " " + c.path);
    // Removes the sign-up and the earlier cases from the record, so the lists below hold this call
    // alone.
    standin_->clear_log();
    CommandAnswer a = call(c.command, ptc_args(c.method, c.path, c.body));
    if (c.sent.empty()) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(text_of(a.value, "detail"), c.refusal);
      // A null status marks a refusal made here; one from the server carries its number.
      EXPECT_TRUE(a.value.find("status")->is_null()) << a.value.to_text();
      EXPECT_TRUE(ptc_requests().empty());
    } else {
      EXPECT_TRUE(a.ok) << a.value.to_text();
      EXPECT_EQ(ptc_requests(), std::vector<std::string>{c.sent});
    }
  }
}

TEST_F(PassThroughCommands, TheServersAnswerReachesThePageUnchanged) {
  signed_in("answers@x.test");
  // An object, a list, null and a bare number: the answer need not be an object, and its text must
  // come back character for character.
  for (const std::string body : {R"({"orgs":[{"id":"a"}]})", R"([1,"two",null])", "null", "7"}) {
    SCOPED_TRACE(body);
    // Both answers stand in one script, because setting a second would replace the first.
    script("answer GET /v1/orgs 1 200 json " + body + "\nanswer GET /v1/scripts 1 200 json " + body);
    EXPECT_EQ(call("account_org_call", ptc_args("GET", "/v1/orgs", {})).value.to_text(), body);
    EXPECT_EQ(call("account_scripts_call", ptc_args("GET", "/v1/scripts", {})).value.to_text(), body);
  }
  // The server's refusal is passed on with its status.
  script(R"(answer DELETE /v1/scripts/* 1 404 json {"detail":"Not found."})");
  CommandAnswer gone = call("account_scripts_call", ptc_args("DELETE", kPtcScript, {}));
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value.find("status")->to_text(), "404");
}

TEST_F(PassThroughCommands, SignedOutAndGuestAreRefusedBeforeAnyCheck) {
  for (const auto& [command, method] : std::vector<std::pair<std::string, std::string>>{
           {"account_org_call", "GET"}, {"account_scripts_call", "GET"}}) {
    SCOPED_TRACE(command);
    // The calls themselves are allowed ones and this test never signs in, so the missing session
    // is the only reason to refuse them.
    CommandAnswer a = call(command, ptc_args(method, command == "account_org_call" ? "/v1/orgs" : "/v1/scripts", {}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(text_of(a.value, "detail"), std::string(kSignedOutDetail));
  }
  account().with([](Account::Fields& f) { f.file.guest = true; });
  standin_->clear_log();
  // Methods and a path that would be refused anyway: getting the guest's text instead shows that
  // the account's state is checked first.
  for (const auto& [command, method] : std::vector<std::pair<std::string, std::string>>{
           {"account_org_call", "HEAD"}, {"account_scripts_call", "PUT"}}) {
    SCOPED_TRACE(command);
    CommandAnswer a = call(command, ptc_args(method, "/v1/agents", {}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(text_of(a.value, "detail"), i18n::tr("err.guestConnect"));
  }
  EXPECT_TRUE(ptc_requests().empty());
}

}  // namespace
}  // namespace kestrune::app::account::testing
