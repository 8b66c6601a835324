/*
 * Covers the account status as JSON and the renaming of the user, looking at the answer, the
 * request, the events and the account file. Renaming takes the user from the server's reply, not
 * from the name typed in, so the tests script good, unreadable and failing replies and check what
 * is stored after each.
 */
#include <gtest/gtest.h>

#include "app/account/profile.hpp"
#include "commands_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using NameResult = Result<AccountStatus, AccountError>;

class Profile : public CommandsFixture {};

TEST_F(Profile, TheStatusSignedOut) {
  const AccountStatus st = account().status();
  // Compares the whole text, so adding, renaming or reordering a field breaks this test.
  EXPECT_EQ(json::to_text(st),
            R"({"signed_in":false,"guest":false,"server":")" + standin_->base_url() +
                R"(","user":null,"device":null,"allow_agent":false,"allow_shell":false,"unlock_supported":false,)"
                R"("unlock_password":false,"link":"offline","guest_agent":null,"vault":"off"})");
}

TEST_F(Profile, SetNameStoresTheUserTheServerSends) {
  signed_in("n@x.test");
  struct Case {
    std::string given, sent;
  };
  // Blanks and tabs are trimmed at both ends. A name of blanks alone becomes empty and is still
  // sent.
  const Case cases[] = {{"  Ada Lovelace \t", "Ada Lovelace"}, {"   ", ""}};
  for (const auto& c : cases) {
    clear_records();
    NameResult r = run(set_name(app_, c.given));
    ASSERT_TRUE(r.ok()) << r.error().detail;
    // The last request is the one just made; those before it may come from the previous row.
    const auto sent = requests_to(kMePath);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(body_of(sent.back()).to_text(), R"({"name":")" + c.sent + "\"}");
    ASSERT_TRUE(r.value().user);
    if (!c.sent.empty()) {
      EXPECT_EQ(text_of(*r.value().user, "name"), c.sent);
    }
    EXPECT_EQ(account_events(), 1u);
    // A second account object reads the file, which proves that the user was written to disk and
    // not just kept in memory.
    Account fresh(env_);
    fresh.load_from(account_file());
    EXPECT_EQ(fresh.status().user, r.value().user) << "saved";
  }
}

TEST_F(Profile, AnUnreadableUserKeepsTheStoredOne) {
  signed_in("k@x.test");
  const auto user = account().status().user;
  // No user at all, a user that is no object, and a user whose id is a number.
  for (const char* answer : {"{}", R"({"user":"someone"})", R"({"user":{"id":5}})"}) {
    // The path is taken away while the file is deleted and then put back. If the file exists after
    // the call, the rename must have written it.
    account().with([](Account::Fields& f) { f.path = std::nullopt; });
    std::filesystem::remove(account_file());
    account().with([&](Account::Fields& f) { f.path = account_file(); });
    clear_records();
    script(std::string("answer PATCH /v1/me 1 200 json ") + answer + "\n");
    NameResult r = run(set_name(app_, "Other"));
    ASSERT_TRUE(r.ok()) << answer;
    EXPECT_EQ(r.value().user, user) << answer;
    // The page is still told once, although the user stays the same.
    EXPECT_EQ(account_events(), 1u) << answer;
    EXPECT_FALSE(std::filesystem::exists(account_file())) << "account.json is not written: " << answer;
  }
}

TEST_F(Profile, AFailedRenameChangesNothing) {
  signed_in("f@x.test");
  // The file text, the user and the events must all be untouched after the refusal.
  const std::string before = file_text();
  const auto user = account().status().user;
  clear_records();
  script("answer PATCH /v1/me 1 400 json {\"detail\":\"bad name\"}\n");
  NameResult r = run(set_name(app_, "X"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().detail, "bad name");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(account().status().user, user);

  // Without a token the rename fails with the fixed signed-out error; the comparison includes its
  // three empty fields.
  account().with([](Account::Fields& f) { f.file.token.reset(); });
  r = run(set_name(app_, "X"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}}));
}

}  // namespace
}  // namespace kestrune::app::account::testing
