// Accounts and sessions: sign-up, sign-in with and without a login code,
// single sign-on accounts, sign-out, the profile name, and credentials.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;

// Sign-up tests send this object too, adding a "name" member to it first.
json::Value login_body(const std::string& email, const std::string& password) {
  json::Value b = json::Value::object();
  b.set("email", email);
  b.set("password", password);
  return b;
}

// The code travels as text, so one such as "000000" keeps its leading zeros.
json::Value mfa_body(const std::string& token, const std::string& code) {
  json::Value b = json::Value::object();
  b.set("mfa_token", token);
  b.set("code", code);
  return b;
}

// GoogleTest builds a new fixture object for every test, so SetUp runs each time and what one test
// does to its accounts or tokens is not carried into the next through the fixture.
class Accounts : public StandinTest {
 protected:
  void SetUp() override {
    Options o;
    o.script.accounts.push_back(ScriptAccount{.email = "ada@example.com", .password = "pw-ada", .name = "Ada"});
    o.script.accounts.push_back(ScriptAccount{.email = "code@example.com", .password = "pw-code", .code = "246810"});
    // RefusedSignInsCarryDetailAndCode sends exactly this password, so the 403 it expects cannot
    // be put down to a mistyped one.
    o.script.accounts.push_back(
        ScriptAccount{.email = "sso@example.com", .password = "pw-sso", .has_password = false, .sso_required = true});
    // LoginCodeRoad depends on this number: with 2, the first two wrong codes get 401 and the
    // third gets 429. Change both together.
    o.script.mfa_attempts = 2;
    // The script has to be complete by now, because the options are moved away here.
    start(std::move(o));
  }

  // Signs in with a login code up to the code step; the mfa_token.
  std::string first_step() {
    // The password is right, yet the answer is still 401; the error code is what tells "code
    // needed" from a refusal. The checks here are EXPECT because ASSERT works only in functions
    // that return void.
    const auto r = call("POST", "/v1/auth/login", login_body("code@example.com", "pw-code"));
    EXPECT_EQ(r.status, 401u);
    const auto v = parse(r.body);
    EXPECT_EQ(text_at(v, "error"), kMfaRequiredCode);
    EXPECT_FALSE(text_at(v, "detail").empty());
    return text_at(v, "mfa_token");
  }
};

TEST_F(Accounts, SignUpThenSignInGiveFreshTokensAndTheUser) {
  json::Value body = login_body("new@example.com", "s3cret");
  body.set("name", "Newcomer");
  const auto up = call("POST", "/v1/auth/signup", body);
  ASSERT_EQ(up.status, 200u) << up.body;
  const auto signed_up = parse(up.body);
  const json::Value* user = signed_up.find("user");
  // Stops the test before the dereferences below. The pointer looks into signed_up, which
  // therefore has to stay alive to the end of the test.
  ASSERT_TRUE(user && user->is_object());
  EXPECT_EQ(text_at(*user, "email"), "new@example.com");
  EXPECT_EQ(text_at(*user, "name"), "Newcomer");
  // The reply carries a true flag here, not the password that was sent.
  EXPECT_EQ(*user->find("password"), json::Value(true));
  // Comparing with an optional makes an unknown address a plain mismatch, with no empty optional
  // dereferenced.
  EXPECT_EQ(standin->user_id("new@example.com"), std::optional<std::string>(text_at(*user, "id")));

  const auto in = call("POST", "/v1/auth/login", login_body("new@example.com", "s3cret"));
  ASSERT_EQ(in.status, 200u) << in.body;
  const auto signed_in = parse(in.body);
  EXPECT_FALSE(text_at(signed_in, "token").empty());
  EXPECT_NE(text_at(signed_in, "token"), text_at(signed_up, "token"));
  // Compares the whole object, id included, so signing in must return the same account that
  // sign-up made.
  EXPECT_EQ(*signed_in.find("user"), *user);

  const auto taken = call("POST", "/v1/auth/signup", body);
  EXPECT_EQ(taken.status, 409u);
  EXPECT_EQ(text_at(parse(taken.body), "detail"), kEmailTakenText);
}

TEST_F(Accounts, RefusedSignInsCarryDetailAndCode) {
  struct Case {
    std::string email, password;
    unsigned status;
    std::string detail, error;
  };
  // A wrong password and an unknown address expect the same status and text, so the reply does not
  // reveal which addresses have accounts.
  const std::vector<Case> cases = {
      {"ada@example.com", "wrong", 401, std::string(kWrongPasswordText), ""},
      {"nobody@example.com", "pw-ada", 401, std::string(kWrongPasswordText), ""},
      {"sso@example.com", "pw-sso", 403, std::string(kSsoRequiredText), std::string(kSsoRequiredCode)},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/v1/auth/login", login_body(c.email, c.password));
    EXPECT_EQ(r.status, c.status) << c.email;
    const auto v = parse(r.body);
    EXPECT_EQ(text_at(v, "detail"), c.detail) << c.email;
    EXPECT_EQ(text_at(v, "error"), c.error) << c.email;
  }
  // Runs after ada's refused attempt above, showing that one wrong password does not lock the
  // account.
  const auto ada = call("POST", "/v1/auth/login", login_body("ada@example.com", "pw-ada"));
  EXPECT_EQ(ada.status, 200u);
  EXPECT_EQ(text_at(*parse(ada.body).find("user"), "name"), "Ada");
}

TEST_F(Accounts, LoginCodeRoad) {
  // A wrong code may be tried again with the same token.
  const std::string token = first_step();
  ASSERT_FALSE(token.empty());
  // Uses up one of the two wrong tries allowed for this token, so the right code must still work
  // next.
  auto r = call("POST", "/v1/auth/login/mfa", mfa_body(token, "000000"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(text_at(parse(r.body), "error"), kMfaCodeCode);
  r = call("POST", "/v1/auth/login/mfa", mfa_body(token, "246810"));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(text_at(parse(r.body), "token").empty());

  // The token served once.
  r = call("POST", "/v1/auth/login/mfa", mfa_body(token, "246810"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(text_at(parse(r.body), "error"), kMfaExpiredCode);

  // An unknown token, and one older than its lifetime.
  r = call("POST", "/v1/auth/login/mfa", mfa_body("made-up", "246810"));
  EXPECT_EQ(text_at(parse(r.body), "error"), kMfaExpiredCode);
  const std::string old = first_step();
  // Moves the test's clock instead of waiting. The code sent next is the right one, which leaves
  // age as the reason for refusal.
  clock.advance(std::chrono::minutes(5));
  r = call("POST", "/v1/auth/login/mfa", mfa_body(old, "246810"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(text_at(parse(r.body), "error"), kMfaExpiredCode);

  // More wrong codes than the script allows: 429, and the token is gone.
  const std::string tried = first_step();
  EXPECT_EQ(call("POST", "/v1/auth/login/mfa", mfa_body(tried, "1")).status, 401u);
  EXPECT_EQ(call("POST", "/v1/auth/login/mfa", mfa_body(tried, "2")).status, 401u);
  // Third wrong code against a limit of 2, so the status changes from 401 to 429.
  r = call("POST", "/v1/auth/login/mfa", mfa_body(tried, "3"));
  EXPECT_EQ(r.status, 429u);
  EXPECT_FALSE(text_at(parse(r.body), "detail").empty());
  // Even the right code now gets the same error as a spent or unknown token, so the client has to
  // start again from the password.
  EXPECT_EQ(text_at(parse(call("POST", "/v1/auth/login/mfa", mfa_body(tried, "246810")).body), "error"),
            kMfaExpiredCode);
}

TEST_F(Accounts, SignOutAndRevocationEndTheToken) {
  const std::string token = sign_up("leaving@example.com");
  // Shows that the token works first, so the 401 further down can only come from signing out.
  EXPECT_EQ(call("GET", "/v1/devices", "", token).status, 200u);
  EXPECT_EQ(call("POST", "/v1/auth/logout", "", token).status, 204u);
  const auto after = call("GET", "/v1/devices", "", token);
  EXPECT_EQ(after.status, 401u);
  EXPECT_EQ(text_at(parse(after.body), "detail"), kBadCredentialText);

  const std::string other = sign_up("revoked@example.com");
  EXPECT_TRUE(standin->revoke(other));
  EXPECT_EQ(call("GET", "/v1/devices", "", other).status, 401u);
  // The second call finds nothing left to revoke, so the result tells a live token from one
  // already ended.
  EXPECT_FALSE(standin->revoke(other));
}

TEST_F(Accounts, CredentialsAreRead) {
  const std::string token = sign_up("cred@example.com");
  // A missing header and a scheme other than Bearer both count as no credential; a Bearer value
  // that matches no session counts as a bad one.
  const std::vector<std::pair<std::vector<Header>, std::string>> cases = {
      {{}, std::string(kNoCredentialText)},
      {{{"Authorization", "Basic abc"}}, std::string(kNoCredentialText)},
      {{{"Authorization", "Bearer not-a-token"}}, std::string(kBadCredentialText)},
  };
  for (const auto& [headers, detail] : cases) {
    // Goes to the client directly, since these cases need to control the raw Authorization header.
    const auto r = client().request("GET", "/v1/devices", {}, headers);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(text_at(parse(r->body), "detail"), detail);
  }
  // Header name and scheme are both in lower case here, and must be accepted just like the usual
  // spelling.
  const auto lower = client().request("GET", "/v1/devices", {}, {{"authorization", "bearer " + token}});
  ASSERT_TRUE(lower.ok());
  EXPECT_EQ(lower->status, 200u);
}

TEST_F(Accounts, ProfileNameChanges) {
  const std::string token = sign_up("named@example.com");
  json::Value body = json::Value::object();
  body.set("name", "Grace");
  auto r = call("PATCH", "/v1/me", body, token);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(text_at(*parse(r.body).find("user"), "name"), "Grace");
  // Reuses the body with a number as the name, to reach the type check with an otherwise valid
  // request.
  body.set("name", 7);
  r = call("PATCH", "/v1/me", body, token);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(text_at(parse(r.body), "detail"), "\"name\" must be a string.");
  // The token is still good, so 405 is about the method: this path takes PATCH but not GET.
  EXPECT_EQ(call("GET", "/v1/me", "", token).status, 405u);
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
