#include <gtest/gtest.h>

#include "app/account/vault_commands.hpp"
#include "commands_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;

// The data store and vault commands as the page calls them, by name.
class DataStoreCommands : public CommandsFixture {
 protected:
  // The base set-up comes first because the dispatcher's commands are registered on the app_ it
  // prepares.
  void SetUp() override {
    CommandsFixture::SetUp();
    start_dispatcher([&](commands::Registry& r) { register_vault_commands(r, app_); });
  }

  // The bodies of the data store's PUTs, in order.
  std::vector<std::string> data_puts() const {
    std::vector<std::string> out;
    // rfind with position 0 can match only at the start, so this is a prefix test. A request to
    // /v1/data without a key does not count.
    for (const auto& r : standin_->requests())
      if (r.method == "PUT" && r.path().rfind("/v1/data/", 0) == 0) out.push_back(r.body);
    return out;
  }

};

TEST_F(DataStoreCommands, PutAndGetCases) {
  signed_in("data@x.test");
  script("data stored.key {\"a\": 1}");
  // The two keys sit on either side of the length limit: 64 characters are accepted, 65 are
  // refused.
  const std::string k64(64, 'k');
  const std::string k65(65, 'k');
  struct Case {
    std::string name, command, args;
    bool ok;
    std::string answer;  // the answer's text, or the error's
    std::optional<std::string> sent;  // the PUT body, none when nothing is sent
  };
  // Order matters: "n" is stored with null as version 1, so the next put answers version 2. A null
  // baseVersion is left out of the body, while 0 is sent as base_version 0 and passes for a key
  // not stored yet. Base 7 against the stored version 1 gives the 409 with the current value.
  const Case cases[] = {
      {"upper case", "account_data_put", R"({"key":"Theme","value":1})", false,
       R"({"status":null,"detail":"bad data key Theme"})", {}},
      {"dot and underscore", "account_data_put", R"({"key":"theme.dark_v2","value":1})", true,
       R"({"key":"theme.dark_v2","value":1,"version":1})", R"({"value":1})"},
      {"64 characters", "account_data_put", R"({"key":")" + k64 + R"(","value":true})", true,
       R"({"key":")" + k64 + R"(","value":true,"version":1})", R"({"value":true})"},
      {"65 characters", "account_data_put", R"({"key":")" + k65 + R"(","value":true})", false,
       R"({"status":null,"detail":"bad data key )" + k65 + R"("})", {}},
      {"a leading dash", "account_data_put", R"({"key":"-theme","value":1})", false,
       R"({"status":null,"detail":"bad data key -theme"})", {}},
      {"the empty key", "account_data_get", R"({"key":""})", false, R"({"status":null,"detail":"bad data key "})", {}},
      {"a null value", "account_data_put", R"({"key":"n","value":null})", true, R"({"key":"n","value":null,"version":1})",
       R"({"value":null})"},
      {"baseVersion null", "account_data_put", R"({"key":"n","value":2,"baseVersion":null})", true,
       R"({"key":"n","value":2,"version":2})", R"({"value":2})"},
      {"baseVersion 0 on a new key", "account_data_put", R"({"key":"z","value":3,"baseVersion":0})", true,
       R"({"key":"z","value":3,"version":1})", R"({"value":3,"base_version":0})"},
      {"a stale baseVersion", "account_data_put", R"({"key":"stored.key","value":4,"baseVersion":7})", false,
       R"({"status":409,"detail":"The value changed on another device.","conflict":{"key":"stored.key","value":{"a":1},"version":1}})",
       R"({"value":4,"base_version":7})"},
      {"get of a stored key", "account_data_get", R"({"key":"stored.key"})", true,
       R"({"key":"stored.key","value":{"a":1},"version":1})", {}},
      {"get of an unknown key", "account_data_get", R"({"key":"nothing"})", true, "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->clear_log();
    CommandAnswer a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.value.to_text(), c.answer);
    const auto puts = data_puts();
    if (c.sent) {
      EXPECT_EQ(puts, std::vector<std::string>{*c.sent});
    } else {
      EXPECT_TRUE(puts.empty());
    }
    // data_puts sees only PUTs, and the empty-key row is a get. For a bad key the whole log must
    // be empty, whereas the stale version also fails but does reach the server.
    if (!c.ok && c.answer.find("bad data key") != std::string::npos) {
      EXPECT_TRUE(standin_->requests().empty());
    }
  }

  script("answer GET /v1/data/boom 1 500");
  CommandAnswer failed = call("account_data_get", R"({"key":"boom"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.find("status")->to_text(), "500");

  CommandAnswer all = call("account_data_all", "{}");
  ASSERT_TRUE(all.ok);
  ASSERT_TRUE(all.value.is_array()) << all.value.to_text();
  // The five are stored.key from the script plus theme.dark_v2, the 64-character key, n and z.
  // Refused puts add nothing, and the two puts to n make one entry. A new successful key in the
  // table changes this number.
  EXPECT_EQ(all.value.if_array()->size(), 5u);
  // An answer that is an object and not a list is handed to the page unchanged.
  script("answer GET /v1/data 1 200 json {}");
  EXPECT_EQ(call("account_data_all", "{}").value.to_text(), "{}");
}

TEST_F(DataStoreCommands, TheUnlockCommandAnswersTheStatusOrTheError) {
  secret("pass-1");
  signed_in("unlock@x.test");
  CommandAnswer wrong = call("account_vault_unlock", R"({"password":"not it"})");
  // No key record yet: the check refuses before anything is created.
  ASSERT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.value.find("status")->to_text(), "403");
  // The same call that was refused above now opens the vault, so the failed attempt left nothing
  // that blocks it.
  CommandAnswer right = call("account_vault_unlock", R"({"password":"pass-1"})");
  ASSERT_TRUE(right.ok) << right.value.to_text();
  EXPECT_EQ(right.value.find("vault")->to_text(), "\"open\"");
  // A reset answers with the vault open again, so no separate unlock has to follow.
  CommandAnswer reset = call("account_vault_reset", R"({"password":"pass-1"})");
  ASSERT_TRUE(reset.ok) << reset.value.to_text();
  EXPECT_EQ(reset.value.find("vault")->to_text(), "\"open\"");
}

}  // namespace
}  // namespace kestrune::app::account::testing
