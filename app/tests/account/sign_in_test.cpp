#include <gtest/gtest.h>

#include "app/account/sign_in.hpp"
#include "app/account/user.hpp"
#include "app/account/vault_open.hpp"
#include "commands_support.hpp"
#include "tools/account_standin/account_core.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using SignInResult = Result<AccountStatus, AccountError>;

class SignIn : public CommandsFixture {
 protected:
  void add(const std::string& email, const std::string& password, std::optional<std::string> code = {}) {
    standin::ScriptAccount a;
    a.email = email;
    a.password = secret(password);
    if (code) a.code = secret(*code);
    // A failed ASSERT in a helper returns from the helper only, so the calling test would go on
    // without the account.
    ASSERT_TRUE(standin_->add_account(a));
  }
  std::string body_text(std::string_view path) {
    const auto sent = requests_to(path);
    return sent.empty() ? std::string() : body_of(sent.back()).to_text();
  }
  // A planted link task whose stop is seen.
  std::shared_ptr<std::atomic<int>> plant_link() {
    auto stopped = std::make_shared<std::atomic<int>>(0);
    // The task's stop function only counts. The counter is shared with the account's fields, so it
    // stays valid for as long as the handle does.
    account().with([&](Account::Fields& f) { f.link_task = TaskHandle([stopped] { ++*stopped; }); });
    return stopped;
  }
  // The sign-in's own "account" event (the link's state changes emit more).
  bool signed_in_event_seen() {
    // Looks for a payload with signed_in true rather than counting, because other "account" events
    // arrive in between.
    for (const auto& e : events()) {
      const json::Value* in = e.payload.find("signed_in");
      if (e.name == kAccountEvent && in && in->is_bool() && *in->if_bool()) return true;
    }
    return false;
  }
  std::string stored_token() {
    auto s = account().session();
    return s ? s->second : std::string();
  }
};

TEST_F(SignIn, TheBodiesCarryExactlyTheirMembers) {
  add("a@x.test", " pass word ");
  // Read before the login starts its link, so that wait_settled() below can tell that link's
  // settling from an earlier one.
  std::size_t settles = link_settles();
  SignInResult r = run(login(app_, standin_->base_url(), "  a@x.test\t", " pass word "));
  ASSERT_TRUE(r.ok()) << r.error().detail;
  wait_settled(settles);
  // The email is trimmed of blanks and the tab, while the password keeps the blanks on both sides.
  EXPECT_EQ(body_text(kLoginPath), R"({"email":"a@x.test","password":" pass word "})");
  secret(stored_token());

  struct Case {
    std::string email, name, body;
  };
  // A name of blanks only is left out of the body, and any other is trimmed: "  Ada L. " is sent
  // as "Ada L.".
  const Case signups[] = {
      {" b@x.test ", "   ", R"({"email":"b@x.test","password":"pw-b 1"})"},
      {"c@x.test", "  Ada L. ", R"({"email":"c@x.test","name":"Ada L.","password":"pw-b 1"})"},
  };
  for (const auto& c : signups) {
    settles = link_settles();
    SignInResult s = run(signup(app_, standin_->base_url(), c.email, secret("pw-b 1"), c.name));
    ASSERT_TRUE(s.ok()) << s.error().detail;
    wait_settled(settles);
    EXPECT_EQ(body_text(kSignupPath), c.body) << c.name;
    secret(stored_token());
  }
  // A password of any length is the server's to judge.
  settles = link_settles();
  SignInResult s = run(signup(app_, standin_->base_url(), "d@x.test", "x", ""));
  EXPECT_TRUE(s.ok());
  wait_settled(settles);
  secret(stored_token());
}

TEST_F(SignIn, ASignInStoresTheSessionAndResetsTheRest) {
  add("a@x.test", "pw-a-123");
  // What an earlier session or guest mode left behind.
  account().with([](Account::Fields& f) {
    // These values differ from what a fresh sign-in leaves, so the checks below notice if a field
    // they look at was not reset.
    f.file.allow_agent = true;
    f.file.allow_shell = true;
    f.file.guest = true;
    f.file.device_id = "old-device";
    f.file.vault_key = std::string(64, 'a');
    f.file.alert_seen = 7;
    f.file.relay = core::config::RelayAccess{"relay.test:1", "rk", ""};
    f.device = json::Value::object();
    f.last_device_record = json::Value::object();
  });
  // Planted in the place of a running link, to show that a sign-in stops the one it finds.
  auto old_link = plant_link();
  std::size_t settles = link_settles();
  SignInResult r = run(login(app_, "", "a@x.test", "pw-a-123"));
  ASSERT_TRUE(r.ok()) << r.error().detail;
  const std::string token = secret(stored_token());
  ASSERT_FALSE(token.empty());

  const AccountStatus& st = r.value();
  EXPECT_TRUE(st.signed_in);
  EXPECT_FALSE(st.guest);
  EXPECT_EQ(st.server, standin_->base_url()) << "an empty server is KESTRUNE_ACCOUNT_SERVER's";
  EXPECT_FALSE(st.allow_agent);
  EXPECT_FALSE(st.allow_shell);
  ASSERT_TRUE(st.user);
  EXPECT_EQ(text_of(*st.user, "email"), "a@x.test");
  EXPECT_EQ(*old_link, 1) << "the old link task is stopped";
  account().with([&](Account::Fields& f) {
    EXPECT_EQ(f.file.server, standin_->base_url());
    EXPECT_FALSE(f.file.relay);
    EXPECT_FALSE(f.file.vault_key);
    EXPECT_FALSE(f.file.alert_seen);
    EXPECT_FALSE(f.file.guest);
    // The registration ran, always sent, and gave this device its id.
    EXPECT_TRUE(f.file.device_id && *f.file.device_id != "old-device");
  });
  // Sent at once, before the link (which registers on its own as well).
  ASSERT_GE(requests_to(kDevicesCurrentPath).size(), 1u);
  EXPECT_GE(account_events(), 1u);
  EXPECT_TRUE(signed_in_event_seen());
  EXPECT_TRUE(cap_.contains(core::log::Level::Info, kTarget, kSignedInLog));
  EXPECT_EQ(vault_opens(), std::vector<std::string>{"pw-a-123"}) << "the vault gets the password";

  // The stored file holds the new session (its token protected).
  Account fresh(env_);
  fresh.load_from(account_file());
  EXPECT_EQ(fresh.session(), (std::pair{standin_->base_url(), token}));

  // The link it started is up; signing in again closes it and opens a new one.
  const standin::LinkOwner owner{.user_id = standin_->user_id("a@x.test").value_or("")};
  // The link opens some time after login() returns. It must be up before the closed links are
  // counted, or the next sign-in might have none to close.
  ASSERT_TRUE(standin_->wait_until([&] { return standin_->open_links(owner) == 1; }, kWaitMs));
  wait_settled(settles);
  const auto closed = standin_->counters().links_closed;
  clear_records();
  settles = link_settles();
  r = run(login(app_, standin_->base_url() + "//", "a@x.test", "pw-a-123"));
  ASSERT_TRUE(r.ok());
  secret(stored_token());
  EXPECT_NE(stored_token(), token);
  // Both conditions are needed: an open count of 1 alone would already be true before the old link
  // is closed.
  EXPECT_TRUE(standin_->wait_until(
      [&] { return standin_->counters().links_closed > closed && standin_->open_links(owner) == 1; }, kWaitMs));
  EXPECT_TRUE(signed_in_event_seen());
  wait_settled(settles);
  EXPECT_EQ(r.value().server, standin_->base_url()) << "trailing slashes are dropped";
}

TEST_F(SignIn, TheUserOfTheAnswer) {
  // The registration fails softly, so each session stays and shows its user.
  script("answer PUT /v1/devices/current 0 503 json {\"detail\":\"later\"}\n");
  struct Case {
    std::string user;  // the "user" member's JSON, empty for none
    bool has_user;
    bool password;
  };
  // A user counts when it gives a text id, as an object or as an array in the order id, email,
  // name, password. Other shapes, such as a bare text or the number 7 as id, leave the status
  // without a user, but the sign-in still holds.
  const Case cases[] = {
      {R"({"id":"u1","email":"e@x.test","name":"E"})", true, true},  // no "password": it has one
      {R"({"id":"u1","email":"e@x.test","name":null,"password":false,"extra":1})", true, false},
      {R"(["u1","e@x.test",null,false])", true, false},
      {R"("e@x.test")", false, false},
      {"", false, false},
      {R"({"id":7})", false, false},
  };
  for (const auto& c : cases) {
    // The index makes each token different, so the stored one cannot be left from the case before.
    const std::string token = secret("tok-" + std::to_string(&c - cases));
    const std::string answer =
        R"({"token":")" + token + "\"" + (c.user.empty() ? std::string() : R"(,"user":)" + c.user) + "}";
    auto parsed = json::Value::parse(answer);
    ASSERT_TRUE(parsed.ok()) << answer;
    const std::size_t settles = link_settles();
    SignInResult r = run(finish_sign_in(app_, standin_->base_url(), std::move(parsed).value()));
    ASSERT_TRUE(r.ok()) << answer;
    wait_settled(settles);
    EXPECT_EQ(stored_token(), token);
    EXPECT_EQ(r.value().user.has_value(), c.has_user) << answer;
    if (c.has_user && r.value().user) {
      // The member is present even when the answer's user had none, and then it is true.
      const json::Value* pw = r.value().user->find("password");
      ASSERT_TRUE(pw && pw->is_bool()) << answer;
      EXPECT_EQ(*pw->if_bool(), c.password) << answer;
      EXPECT_EQ(text_of(*r.value().user, "id"), "u1");
    }
  }
}

TEST_F(SignIn, AnAnswerWithoutATokenStoresNothing) {
  const std::string before = file_text();
  // Four answers without a usable token: a number, no such member, a bare text and null. They go
  // straight into finish_sign_in(), which has to refuse before it stores or sends.
  for (const char* answer : {R"({"token":5})", R"({"user":{"id":"u"}})", R"("tok")", "null"}) {
    auto parsed = json::Value::parse(answer);
    SignInResult r = run(finish_sign_in(app_, standin_->base_url(), std::move(parsed).value()));
    ASSERT_FALSE(r.ok()) << answer;
    EXPECT_EQ(r.error(), AccountError::from_message(std::string(kNoSessionTokenText)));
  }
  EXPECT_FALSE(account().is_signed_in());
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(SignIn, RefusalsReachThePageAndChangeNothing) {
  add("a@x.test", "pw-a-123");
  // Another user is signed in first, so there is a session, a file and a token that a refused
  // login could damage.
  const std::string token = signed_in("s@x.test");
  const std::string before = file_text();
  clear_records();
  struct Case {
    std::string email, password;
    unsigned status;
    std::string detail;
  };
  const Case cases[] = {
      {"a@x.test", "wrong-pw", 401, std::string(standin::kWrongPasswordText)},
      {"nobody@x.test", "pw-a-123", 401, std::string(standin::kWrongPasswordText)},
  };
  for (const auto& c : cases) {
    SignInResult r = run(login(app_, standin_->base_url(), c.email, secret(c.password)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().detail, c.detail);
  }
  // A refusal answered by a script: its detail and error code pass through.
  script("answer POST /v1/auth/login 1 403 json {\"detail\":\"Use single sign-on.\",\"error\":\"sso_required\"}\n");
  SignInResult r = run(login(app_, standin_->base_url(), "a@x.test", "pw-a-123"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().error, "sso_required");
  // None of them touched the stored session.
  EXPECT_EQ(stored_token(), token);
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(vault_opens().empty());
}

TEST_F(SignIn, ThePlainHttpRuleHoldsBeforeAnythingIsSent) {
  add("a@x.test", "pw-a-123");
  // Plain HTTP to an address that is not this machine is refused locally. There is no server
  // answer, which is why the error has no status.
  SignInResult r = run(login(app_, "http://192.0.2.1:9", "a@x.test", "pw-a-123"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, api::error_text(api::Transport{std::string(api::kPlainHttpRefused)}));
  EXPECT_FALSE(r.error().status);
  EXPECT_FALSE(account().is_signed_in());
}

TEST_F(SignIn, TheLoginCodeRoad) {
  add("m@x.test", "pw-m-123", "123-456");
  // The account has a code, so the right password alone gives a 401 that carries an mfa_token for
  // the next step.
  SignInResult first = run(login(app_, standin_->base_url(), "m@x.test", "pw-m-123"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().status, kUnauthorized);
  EXPECT_EQ(first.error().error, standin::kMfaRequiredCode);
  ASSERT_TRUE(first.error().mfa_token);
  const std::string mfa = secret(*first.error().mfa_token);
  EXPECT_FALSE(account().is_signed_in()) << "a 401 here ends no session";

  // A wrong code: "mfa_code", and the same token may try again.
  SignInResult wrong = run(login_code(app_, standin_->base_url(), mfa, secret("000-000"), "pw-m-123"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().error, standin::kMfaCodeCode);

  const std::size_t settles = link_settles();
  // The code is sent without the blank and the line break. The password is an argument here only
  // for the vault, which opens once the code is accepted.
  SignInResult ok = run(login_code(app_, standin_->base_url(), mfa, " 123-456\n", "pw-m-123"));
  ASSERT_TRUE(ok.ok()) << ok.error().detail;
  wait_settled(settles);
  secret(stored_token());
  EXPECT_EQ(body_text(kLoginCodePath), R"({"code":"123-456","mfa_token":")" + mfa + "\"}")
      << "the code trimmed, the token exact, no password";
  EXPECT_EQ(vault_opens(), std::vector<std::string>{"pw-m-123"});

  // A spent token: "mfa_expired".
  SignInResult spent = run(login_code(app_, standin_->base_url(), mfa, "123-456", "pw-m-123"));
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().error, standin::kMfaExpiredCode);

  // Too many wrong codes: 429.
  standin_->update_script([](standin::Script& s) { s.mfa_attempts = 0; });
  SignInResult again = run(login(app_, standin_->base_url(), "m@x.test", "pw-m-123"));
  ASSERT_TRUE(again.error().mfa_token);
  secret(*again.error().mfa_token);
  SignInResult many = run(login_code(app_, standin_->base_url(), *again.error().mfa_token, "1", "pw-m-123"));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().status, 429);
}

TEST_F(SignIn, ARegistrationFailureAfterTheSessionIsStored) {
  add("a@x.test", "pw-a-123");
  // 5xx: still signed in.
  script("answer PUT /v1/devices/current 0 503 json {\"detail\":\"busy\"}\n");
  const std::size_t settles = link_settles();
  SignInResult r = run(login(app_, standin_->base_url(), "a@x.test", "pw-a-123"));
  ASSERT_TRUE(r.ok()) << r.error().detail;
  secret(stored_token());
  EXPECT_TRUE(r.value().signed_in);
  EXPECT_TRUE(cap_.contains(core::log::Level::Info, kTarget, kCannotRegisterYetLog, {{"error", "busy"}}));
  EXPECT_TRUE(signed_in_event_seen());

  // 401: the sign-in fails with the signed-out error and the device is signed out.
  wait_settled(settles);
  // The link registers by itself too. It is settled and stopped before the script turns to 401, so
  // its own registration cannot sign the device out in the middle of the login under test.
  stop_link(app_);
  script("answer PUT /v1/devices/current 0 401 json {\"detail\":\"no\"}\n");
  clear_records();
  r = run(login(app_, standin_->base_url(), "a@x.test", "pw-a-123"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}}));
  EXPECT_FALSE(account().is_signed_in());
  // The password was right, yet the vault stays shut, as the registration failure ends the
  // sign-in.
  EXPECT_TRUE(vault_opens().empty());
  Account fresh(env_);
  fresh.load_from(account_file());
  EXPECT_FALSE(fresh.session());
}

TEST_F(SignIn, SignOut) {
  // Signed out: nothing is sent, the local sign-out runs anyway.
  AccountStatus st = run(logout(app_));
  EXPECT_FALSE(st.signed_in);
  EXPECT_TRUE(standin_->requests().empty());
  EXPECT_EQ(account_events(), 1u);
  EXPECT_TRUE(cap_.contains(core::log::Level::Info, kTarget, kSignedOutLog));

  // Signed in: the server is told with the old token, which it then refuses.
  const std::string token = signed_in("o@x.test");
  standin_->clear_log();
  st = run(logout(app_));
  EXPECT_FALSE(st.signed_in);
  const auto sent = requests_to(kLogoutPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(sent[0].body.empty());
  // Asks the server again with the old token: the 401 shows that the session ended there and not
  // only here.
  auto after = run(api::call(client_slot(app_), "POST", standin_->base_url(), std::string(kLogoutPath), token, {}));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(std::get<api::Status>(after.error()).status, kUnauthorized);

  // A refusal or an unreachable server changes nothing of that.
  use_session(secret("unknown-token"));
  EXPECT_FALSE(run(logout(app_)).signed_in);
  use_session(token);
  standin_->stop();
  EXPECT_FALSE(run(logout(app_)).signed_in);
  EXPECT_FALSE(account().is_signed_in());
}

class SlowSignOut : public CommandsFixture {
 protected:
  // The client options get the test's clock before SetUp() runs, so the exchange limit passes by
  // advance() and not by waiting.
  SlowSignOut() { client_options_.clock = &clock_; }
};

TEST_F(SlowSignOut, EndsAtTheExchangeLimit) {
  const std::string token = signed_in("slow@x.test");
  script("fault POST /v1/auth/logout 0 delay 600000\n");
  // Timers from the sign-in have to be gone, so the pending timer awaited below is the one of the
  // logout.
  ASSERT_TRUE(wait_timers_settled());
  auto pending = launch(logout(app_));
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.path() == kLogoutPath; }, kWaitMs));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The limit's timer must be armed before the clock moves; one armed after the jump would start
  // counting from the new time and not run out.
  ASSERT_TRUE(wait_pending_timer());
  clock_.advance(api::kExchangeLimit);
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_FALSE(pending.get().signed_in);
  EXPECT_FALSE(account().is_signed_in());
}

}  // namespace
}  // namespace kestrune::app::account::testing

namespace kestrune::app::account::testing {
namespace {

TEST_F(SignIn, TheVaultGetsThePasswordAndTheCallerKeepsNothing) {
  // A short and a long text, because std::string commonly keeps the first inside the object and
  // the second on the heap, and both places have to be overwritten.
  for (std::string password : {std::string("short-pw"), std::string(100, 'p')}) {
    const std::string expected = password;
    spawn_vault_open(app_, password);
    EXPECT_TRUE(password.empty());
    // The whole buffer is overwritten, a short string's inline one included.
    const char* bytes = password.data();
    bool zero = true;
    // Runs to capacity() because the size is already 0; a loop to size() would look at nothing.
    for (std::size_t i = 0; i < password.capacity(); ++i) zero = zero && bytes[i] == '\0';
    EXPECT_TRUE(zero) << expected.size();
    EXPECT_EQ(vault_opens().back(), expected);
  }
  // Without the vault's hook nothing opens, and the copy is wiped all the same.
  Hooks hooks = account().hooks();
  hooks.open_vault = {};
  account().set_hooks(hooks);
  std::string password = "unhooked-pw";
  spawn_vault_open(app_, password);
  EXPECT_TRUE(password.empty());
}

}  // namespace
}  // namespace kestrune::app::account::testing
