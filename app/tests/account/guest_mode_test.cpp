#include <gtest/gtest.h>

#include "app/account/guest_mode.hpp"
#include "app/i18n/tr.hpp"
#include "commands_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using core::log::Level;

class GuestMode : public CommandsFixture {
 protected:
  // The password lives in the settings held by AppState, not in the account record, so it is read
  // from there.
  std::string connect_password() {
    auto st = app_.states->try_get<state::AppState>();
    return st->settings->with([](const core::config::Config& c) { return c.connect_password; });
  }
};

TEST_F(GuestMode, StartTwiceKeepsTheRecord) {
  auto first = run(guest_start(app_, "  "));
  ASSERT_TRUE(first.ok()) << first.error().detail;
  EXPECT_TRUE(first.value().guest);
  EXPECT_FALSE(first.value().signed_in);
  EXPECT_EQ(first.value().server, standin_->base_url()) << "a blank server is KESTRUNE_ACCOUNT_SERVER's";
  EXPECT_FALSE(first.value().allow_agent);
  const std::string saved = file_text();
  ASSERT_FALSE(saved.empty());
  Account fresh(env_);
  fresh.load_from(account_file());
  EXPECT_TRUE(fresh.is_guest());

  // A change held only in memory shows whether the second start saved or replaced the record.
  account().with([](Account::Fields& f) { f.file.alert_seen = 3; });
  auto second = run(guest_start(app_, "https://elsewhere.test"));
  ASSERT_TRUE(second.ok());
  // The other server address is ignored: the second status equals the first, server included.
  EXPECT_EQ(json::to_text(second.value()), json::to_text(first.value()));
  EXPECT_EQ(file_text(), saved) << "no second save";
  EXPECT_EQ(account().with([](Account::Fields& f) { return f.file.alert_seen; }), 3);
  // The second start changes nothing but still logs and sends its event, hence 2 of each.
  EXPECT_EQ(cap_.count(Level::Info, kTarget, kGuestModeOnLog), 2u);
  EXPECT_EQ(account_events(), 2u);
}

TEST_F(GuestMode, AFreshRecordReplacesWhatWasStored) {
  account().with([](Account::Fields& f) {
    f.file.server = "https://old.test";
    f.file.allow_agent = true;
    f.file.allow_shell = true;
    f.file.alert_seen = 9;
    f.file.device_id = "dev";
  });
  // The trailing slash is dropped before the address is stored, as the expected record below
  // shows.
  auto r = run(guest_start(app_, standin_->base_url() + "/"));
  ASSERT_TRUE(r.ok());
  account().with([&](Account::Fields& f) {
    core::config::AccountFile expected;
    expected.server = standin_->base_url();
    expected.guest = true;
    // Comparing the whole record means that a consent, device id or alert mark left from the old
    // one fails the test.
    EXPECT_EQ(f.file, expected);
  });
}

TEST_F(GuestMode, StartRefusals) {
  struct Case {
    std::function<void()> before;
    std::string server;
    std::string detail;
  };
  const Case cases[] = {
      {[&] { signed_in("g@x.test"); }, standin_->base_url(), std::string(kSignOutFirstText)},
      {[&] { account().with([](Account::Fields& f) { f.file.token.reset(); }); }, "http://192.0.2.7:80",
       std::string(api::kPlainHttpRefused)},
  };
  for (const auto& c : cases) {
    // The second row's step drops the token left by the first; otherwise the sign-out text would
    // be the answer again instead of the plain http refusal.
    c.before();
    const auto before = account().with([](Account::Fields& f) { return f.file; });
    // Cleared after the setup step, so the events checked below can only come from guest_start.
    clear_records();
    auto r = run(guest_start(app_, c.server));
    ASSERT_FALSE(r.ok()) << c.server;
    EXPECT_EQ(r.error(), AccountError::from_message(c.detail));
    EXPECT_EQ(account().with([](Account::Fields& f) { return f.file; }), before);
    EXPECT_TRUE(events().empty());
  }
  // Plain http to this computer is allowed.
  auto local = run(guest_start(app_, "http://127.0.0.1:9"));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local.value().server, "http://127.0.0.1:9");
}

TEST_F(GuestMode, Leave) {
  // Outside guest mode: the status, nothing else.
  AccountStatus st = run(guest_leave(app_));
  EXPECT_FALSE(st.guest);
  EXPECT_EQ(cap_.count(Level::Info, kTarget, kGuestModeOffLog), 0u);
  EXPECT_TRUE(events().empty());
  signed_in("l@x.test");
  st = run(guest_leave(app_));
  EXPECT_TRUE(st.signed_in) << "a signed-in device is no guest";
  EXPECT_EQ(cap_.count(Level::Info, kTarget, kGuestModeOffLog), 0u);
  // Signs the device out again, since guest_start refuses while a session is there.
  account().with([](Account::Fields& f) { f.file.token.reset(); });

  ASSERT_TRUE(run(guest_start(app_, "")).ok());
  clear_records();
  st = run(guest_leave(app_));
  EXPECT_FALSE(st.guest);
  EXPECT_EQ(cap_.count(Level::Info, kTarget, kGuestModeOffLog), 1u);
  EXPECT_EQ(account_events(), 1u);
  Account fresh(env_);
  fresh.load_from(account_file());
  EXPECT_FALSE(fresh.is_guest());
}

TEST_F(GuestMode, TheDefaultPassword) {
  // Eight letters are long enough, so the refusal comes from guest mode being off and not from the
  // length.
  auto off = run(guest_set_password(app_, "abcdefgh"));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), AccountError::from_message(std::string(kGuestModeOffText)));
  EXPECT_EQ(connect_password(), "");

  ASSERT_TRUE(run(guest_start(app_, "")).ok());
  struct Case {
    std::string given;
    bool accepted;
    std::string stored;  // after the call
  };
  // The rows share one stored password, so a refused row expects the value of the row before it.
  // The first has 8 characters in 13 bytes and is kept unchanged. In the second, 7 letters and a
  // blank make 8, but blanks at the ends are cut before the length is checked, so it is too short.
  // Eight blanks are cut to nothing, which removes the password rather than being refused.
  const Case cases[] = {
      {secret("\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xA0" "123"), true, "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xA0" "123"},
      {secret("abcdefg") + " ", false, "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xA0" "123"},
      {"  " + secret("qwertyui") + "  ", true, "qwertyui"},
      {"        ", true, ""},
  };
  for (const auto& c : cases) {
    // The log is not cleared between rows, so an accepted row must add exactly one record to this
    // count and a refused one none.
    const std::size_t logged = cap_.count(Level::Info, kTarget, kGuestPasswordChangedLog);
    auto r = run(guest_set_password(app_, c.given));
    EXPECT_EQ(r.ok(), c.accepted) << c.given;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), AccountError::from_message(i18n::tr_owned("err.defaultPwShort")));
    }
    EXPECT_EQ(connect_password(), c.stored) << c.given;
    EXPECT_EQ(cap_.count(Level::Info, kTarget, kGuestPasswordChangedLog), logged + (c.accepted ? 1 : 0)) << c.given;
    if (c.accepted) {
      const auto records = cap_.records();
      // Reads the last record, so the password change must be the last thing the call logs. Only
      // the row of blanks expects "true".
      EXPECT_EQ(records.back().field("removed"), c.stored.empty() ? "true" : "false") << c.given;
    }
  }
}

}  // namespace
}  // namespace kestrune::app::account::testing
