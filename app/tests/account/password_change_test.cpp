#include <gtest/gtest.h>

#include "app/account/password_change.hpp"
#include "app/account/vault/records.hpp"
#include "app/account/vault/server.hpp"
#include "commands_support.hpp"
#include "tools/account_standin/account_core.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using core::log::Level;

class PasswordChange : public CommandsFixture {
 protected:
  // The base set-up comes first because registering the commands uses app_. Just the password
  // commands are registered, so the other commands cannot be called from these tests.
  void SetUp() override {
    CommandsFixture::SetUp();
    start_dispatcher([&](commands::Registry& r) { register_password_commands(r, app_); });
  }
  // The account's vault key on the stand-in, sealed under the sign-up password.
  vault::VaultKey pwchange_store_key() {
    // Needs a signed-in account, because the record is stored on the server for that account.
    vault::VaultKey key{};
    // The bytes run 1, 8, 15 and so on, cut to 8 bits: index 36 gives 253 and index 37 gives 260,
    // stored as 4. Neighbouring bytes differ, so a zeroed or shifted key would not compare equal
    // later.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto put = run(vault::put_record(app_, std::string(vault::kKeyRecordName), vault::wrap_key("pass-1", key),
                                     std::nullopt));
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(put.ok());
    return key;
  }
  // A failed request and a missing record both give a default value, so compare the result with a
  // record known to exist.
  json::Value pwchange_stored_record() {
    auto r = run(vault::get_record(app_, std::string(vault::kKeyRecordName)));
    return r.ok() && r.value() ? r.value()->value : json::Value();
  }
  // Posts to the login path directly instead of using the command under test, so it shows what the
  // server itself now accepts.
  bool pwchange_signs_in(const std::string& email, const std::string& password) {
    json::Value body = json::Value::object();
    body.set("email", email);
    body.set("password", password);
    return run(api::call(client_slot(app_), "POST", standin_->base_url(), "/v1/auth/login", std::nullopt, body)).ok();
  }
  // The command's arguments are named current and new; in the request they become current_password
  // and new_password.
  CommandAnswer pwchange_call(const std::string& current, const std::string& next) {
    json::Value args = json::Value::object();
    args.set("current", current);
    args.set("new", next);
    return call("account_change_password", args.to_text());
  }
};

TEST_F(PasswordChange, TheVaultKeyMovesToTheNewPassword) {
  secret("pass-1");
  const std::string next = secret("a-much-longer-one-9");
  signed_in("pw-vault@x.test");
  const vault::VaultKey key = pwchange_store_key();
  // Read before the change, because the version is compared afterwards.
  auto first = run(vault::get_record(app_, std::string(vault::kKeyRecordName)));
  ASSERT_TRUE(first.ok() && first.value());
  clear_records();
  // Drops the requests made while signing in and storing the key, so that the count below covers
  // the change alone.
  standin_->clear_log();
  auto a = pwchange_call("pass-1", next);
  ASSERT_TRUE(a.ok) << a.value.to_text();
  EXPECT_TRUE(a.value.is_null());
  const auto sent = requests_to(kPasswordPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(body_of(sent[0]).find("vault_key"));
  const json::Value record = pwchange_stored_record();
  auto again = run(vault::get_record(app_, std::string(vault::kKeyRecordName)));
  ASSERT_TRUE(again.ok() && again.value());
  // The server replaces the record as part of the password request; exactly one step up means it
  // was written once.
  EXPECT_EQ(again.value()->version, first.value()->version + 1) << "a new version of the key record";
  auto opened = vault::unwrap_key(next, record);
  ASSERT_TRUE(opened.ok()) << "the vault opens with the new password";
  // The same key must come out: a fresh key sealed under the new password would open too, but
  // could not read what the old key had sealed.
  EXPECT_EQ(opened.value(), key);
  EXPECT_FALSE(vault::unwrap_key("pass-1", record).ok()) << "and no longer with the old one";
  EXPECT_TRUE(pwchange_signs_in("pw-vault@x.test", next));
  EXPECT_FALSE(pwchange_signs_in("pw-vault@x.test", "pass-1"));
  EXPECT_TRUE(cap_.contains(Level::Info, kTarget, kPasswordChangedLog));
  // A change of password alters nothing the page shows about the account, so no account event is
  // expected and the session stays.
  EXPECT_EQ(account_events(), 0u);
  EXPECT_TRUE(account().is_signed_in());
}

TEST_F(PasswordChange, RefusalsAndAVaultThatCannotComeAlong) {
  secret("pass-1");
  const std::string next = secret("ten-chars-ok");
  // The fields status and detail matter for refused rows. The last two say whether the password
  // request goes out at all, and whether its body carries the key sealed again.
  struct Case {
    std::string name, script, current, next;
    bool with_record, signed_in, ok;
    std::optional<std::uint16_t> status;
    std::string detail;
    bool sent, vault_key_sent;
  };
  // Without a record, or when fetching it fails, the password still changes and the key is left
  // out. With a wrong current password the record cannot be opened, so no key is sent and the
  // server answers 403. The 9-character password does reach the server with the key, which shows
  // that the length is judged there and not by the command. Signed out, nothing is sent.
  const Case cases[] = {
      {"no record", "", "pass-1", next, false, true, true, {}, "", true, false},
      {"record fetch fails", "answer GET /v1/data/vault_key 1 500 json {\"detail\":\"down\"}\n", "pass-1", next, true,
       true, true, {}, "", true, false},
      {"wrong current", "", "pass-2", next, true, true, false, 403, std::string(standin::kCurrentPasswordText), true,
       false},
      {"short new", "", "pass-1", "nine-char", true, true, false, 400, std::string(standin::kShortPasswordText), true,
       true},
      {"signed out", "", "pass-1", next, true, false, false, 401, std::string(kSignedOutDetail), false, false},
      {"server error", "answer POST /v1/me/password 1 500 json {\"detail\":\"broken\"}\n", "pass-1", next, true, true,
       false, 500, "broken", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account per row, since the first two rows really change the password and the later
    // ones start from pass-1 again.
    const std::string email = "pw-case-" + std::to_string(n++) + "@x.test";
    signed_in(email);
    std::optional<json::Value> before;
    if (c.with_record) {
      pwchange_store_key();
      before = pwchange_stored_record();
    }
    // The token goes after the record is stored, because storing it needs the session.
    if (!c.signed_in) account().with([](Account::Fields& f) { f.file.token.reset(); });
    // Set up after the record has been read above; otherwise that read would meet the scripted
    // failure meant for the command.
    script(c.script);
    standin_->clear_log();
    auto a = pwchange_call(c.current, c.next);
    EXPECT_EQ(a.ok, c.ok) << a.value.to_text();
    if (!c.ok) {
      EXPECT_EQ(text_of(a.value, "detail"), c.detail);
      const json::Value* s = a.value.find("status");
      ASSERT_TRUE(s && c.status);
      EXPECT_EQ(s->to_text(), std::to_string(*c.status));
    }
    const auto sent = requests_to(kPasswordPath);
    // ASSERT guards the access to the first element below.
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      const json::Value body = body_of(sent[0]);
      EXPECT_EQ(body.find("vault_key") != nullptr, c.vault_key_sent);
      EXPECT_EQ(text_of(body, "current_password"), c.current);
      EXPECT_EQ(text_of(body, "new_password"), c.next);
    }
    // A refusal must leave three things as they were: the session, the stored record and the old
    // password. This matters most in the rows where a new key was already in the refused request.
    // The signed-out row has no session to check.
    if (c.signed_in && !c.ok) {
      EXPECT_TRUE(account().is_signed_in()) << "a refused change keeps the session";
      if (before) {
        EXPECT_EQ(pwchange_stored_record(), *before) << "the stored key record stays";
      }
      EXPECT_TRUE(pwchange_signs_in(email, "pass-1"));
    }
  }
  EXPECT_EQ(account_events(), 0u);
}

}  // namespace
}  // namespace kestrune::app::account::testing
