/*
 * Sends account, guest and machine-access commands by name with JSON text through a dispatcher and
 * checks the replies. The fixture registers the command rows, and the single test then walks one
 * account through a refused login, sign-in, permission changes and sign-out, and goes on to guest
 * mode. The steps share the sign-in state, so their order matters: each expects what the earlier
 * ones left behind.
 */
#include <gtest/gtest.h>

#include "app/account/account_commands.hpp"
#include "commands_support.hpp"
#include "tools/account_standin/account_core.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;

class AccountCommands : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    start_dispatcher([&](commands::Registry& r) { register_account_commands(r, app_); });
  }
};

TEST_F(AccountCommands, TheRowsAnswerStatusesAndAccountErrors) {
  standin::ScriptAccount a;
  a.email = "p@x.test";
  a.password = secret("pw-page-1");
  // The account has to exist before the logins below, so that the first fails on its password
  // alone and the second can succeed.
  ASSERT_TRUE(standin_->add_account(a));

  CommandAnswer st = call("account_status", "{}");
  ASSERT_TRUE(st.ok);
  EXPECT_EQ(*st.value.find("signed_in")->if_bool(), false);

  CommandAnswer refused = call("account_login", R"({"server":"","email":"p@x.test","password":"nope-nope"})");
  ASSERT_FALSE(refused.ok);
  // The whole JSON text is compared, so key order and spacing count as well as the values.
  EXPECT_EQ(refused.value.to_text(),
            R"({"status":401,"detail":")" + std::string(standin::kWrongPasswordText) + "\"}");

  CommandAnswer in = call("account_login", R"({"server":"","email":"p@x.test","password":"pw-page-1"})");
  ASSERT_TRUE(in.ok) << in.value.to_text();
  // The link's registration and its welcome bring the server's record first, so the
  // permissions below are the last word.
  ASSERT_TRUE(wait_for([&] { return welcomes_ > 0; }));
  EXPECT_EQ(*in.value.find("signed_in")->if_bool(), true);
  // Dereferencing the session relies on the sign-in asserted above.
  secret(account().session()->second);

  // The arguments are the dispatcher's to refuse.
  CommandAnswer missing = call("account_login", R"({"server":"","email":"p@x.test"})");
  // With no password key the error is a plain string, unlike the status and detail object of a
  // refused login.
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.value.is_string());

  CommandAnswer agent = call("account_set_allow_agent", R"({"allow":true})");
  ASSERT_TRUE(agent.ok) << agent.value.to_text();
  EXPECT_EQ(*agent.value.find("allow_agent")->if_bool(), true);
  CommandAnswer shell = call("account_set_allow_shell", R"({"allow":true})");
  ASSERT_TRUE(shell.ok);
  EXPECT_EQ(*shell.value.find("allow_shell")->if_bool(), true);
  CommandAnswer named = call("account_set_name", R"({"name":" P "})");
  ASSERT_TRUE(named.ok) << named.value.to_text();

  // Must run while still signed in, as that is what refuses guest mode here; the status is null,
  // not a number such as 401.
  CommandAnswer guest = call("account_guest_start", R"({"server":""})");
  ASSERT_FALSE(guest.ok);
  EXPECT_EQ(guest.value.to_text(), R"({"status":null,"detail":"You are signed in. Sign out first."})");

  CommandAnswer out = call("account_logout", "{}");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(*out.value.find("signed_in")->if_bool(), false);

  // The same call is made twice: refused while guest mode is off, then answered with null once it
  // has started.
  CommandAnswer pw = call("account_guest_set_password", R"({"password":"abcdefgh"})");
  ASSERT_FALSE(pw.ok);
  EXPECT_EQ(pw.value.to_text(), R"({"status":null,"detail":"Guest mode is off."})");
  ASSERT_TRUE(call("account_guest_start", R"({"server":""})").ok);
  pw = call("account_guest_set_password", R"({"password":"abcdefgh"})");
  ASSERT_TRUE(pw.ok);
  EXPECT_TRUE(pw.value.is_null());
  CommandAnswer left = call("account_guest_leave", "{}");
  ASSERT_TRUE(left.ok);
  EXPECT_EQ(*left.value.find("guest")->if_bool(), false);

  CommandAnswer access = call("machine_access_status", "{}");
  ASSERT_TRUE(access.ok);
  EXPECT_EQ(access.value.to_text(), R"({"available":false,"macService":"unsupported","service":false})");
  // Switching off is refused with the same text as switching on, although the status above already
  // reports the service as false.
  for (const char* on : {R"({"on":true})", R"({"on":false})"}) {
    CommandAnswer set = call("machine_access_set", on);
    ASSERT_FALSE(set.ok);
    EXPECT_EQ(set.value.to_text(),
              R"({"status":null,"detail":"Access before sign-in needs the Kestrune desktop service."})");
  }
}

}  // namespace
}  // namespace kestrune::app::account::testing
