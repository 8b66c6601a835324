#include <gtest/gtest.h>

#include "app/account/trust.hpp"
#include "device_identity_support.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
namespace log = core::log;
using trust::Member;
using trust::Stranger;
using trust::TrustVerdict;

json::Value parse(std::string_view t) { return json::Value::parse(t).value(); }

TEST(TrustVerdicts, ReadFromTheAnswer) {
  struct Case {
    const char* body;
    TrustVerdict verdict;
  };
  // Trust needs the boolean true; the string "true" gives a stranger. A kind that is missing or
  // unknown, such as "owner", gives an account. Member flags that are missing or not booleans take
  // the narrower value: view_only true, full false.
  const std::vector<Case> cases = {
      {R"({"trusted":true,"kind":"member"})", Member{true, false}},
      {R"({"trusted":true,"kind":"member","view_only":false,"full":true})", Member{false, true}},
      {R"({"trusted":true,"kind":"member","view_only":"no","full":1})", Member{true, false}},
      {R"({"trusted":true,"kind":"owner"})", trust::Account{}},
      {R"({"trusted":true})", trust::Account{}},
      {R"({"trusted":"true","kind":"member"})", Stranger{}},
      {R"({"trusted":false,"kind":"member"})", Stranger{}},
      {R"([])", Stranger{}},
      {R"(null)", Stranger{}},
  };
  for (const auto& c : cases) EXPECT_EQ(trust::parse_verdict(parse(c.body)), c.verdict) << c.body;
  EXPECT_EQ(trust::debug_form(Member{true, false}), "Member { view_only: true, full: false }");
  EXPECT_EQ(trust::debug_form(Stranger{}), "Stranger");
  EXPECT_EQ(trust::debug_form(trust::Account{}), "Account");
}

TEST(TrustCacheAges, FreshStaleAndOwner) {
  trust::TrustCache c;
  const platform::MonoTime t0{std::chrono::hours(100)};
  c.set_owner("tok-a");
  c.insert("k", Member{}, t0);
  // The minute excludes its end: 59.999 s is fresh, 60 s is not. The day below works the same way,
  // with 86,399 s inside and 86,400 s outside.
  EXPECT_TRUE(c.fresh("k", t0 + std::chrono::seconds(59) + std::chrono::milliseconds(999)));
  EXPECT_FALSE(c.fresh("k", t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(c.fresh("k", t0 - std::chrono::seconds(30))) << "a stored time in the future counts as fresh";
  EXPECT_EQ(c.stale("k", t0 + std::chrono::seconds(86'399)), TrustVerdict{Member{}});
  EXPECT_EQ(c.stale("k", t0 + std::chrono::seconds(86'400)), TrustVerdict{Stranger{}});
  // Old entries go when another is stored.
  c.insert("other", Stranger{}, t0 + std::chrono::seconds(86'400));
  // "k" was exactly 86,400 s old when "other" was stored, so it was dropped; otherwise the size
  // would be 2.
  EXPECT_EQ(c.size(), 1u);
  c.set_owner("tok-a");
  EXPECT_EQ(c.size(), 1u);
  c.set_owner("tok-b");
  EXPECT_EQ(c.size(), 0u);
}

class TrustCheck : public DeviceIdentityFixture {
 protected:
  void SetUp() override {
    DeviceIdentityFixture::SetUp();
    token_ = sign_up("t@x.test");
    use_session(token_);
    peer_.fill(0x5a);
    hex_ = trust::key_hex(peer_);
  }
  void answer(unsigned status, std::string body) {
    script("trust " + hex_ + " " + std::to_string(status) + (body.empty() ? "" : " json " + body) + "\n");
  }
  // Counts requests for this peer's path; an unchanged count after a check means the cache
  // answered.
  std::size_t asked() const { return requests_to(std::string(trust::kTrustPath) + hex_).size(); }
  TrustVerdict check() { return run(trust::check_peer(app_, peer_)); }

  std::string token_;
  core::crypto::X25519Key peer_{};
  std::string hex_;
};

TEST_F(TrustCheck, GuestsAndSignedOutDevicesTrustNoOne) {
  // The server would say trusted, so a stranger here must come from the device's own state.
  answer(200, R"({"trusted":true})");
  be_guest();
  EXPECT_EQ(check(), TrustVerdict{Stranger{}});
  account().with([](Account::Fields& f) { f.file.guest = false; });
  EXPECT_EQ(check(), TrustVerdict{Stranger{}});
  EXPECT_EQ(asked(), 0u);
}

TEST_F(TrustCheck, VerdictsAreKeptAMinuteAndStandInADay) {
  answer(200, R"({"trusted":true,"kind":"member","full":true})");
  // The answer has no view_only, so it defaults to true.
  const TrustVerdict member = Member{true, true};
  EXPECT_EQ(check(), member);
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(check(), member);
  EXPECT_EQ(asked(), 1u);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(check(), member);
  EXPECT_EQ(asked(), 2u);

  // The server gone: a verdict 23 hours old still stands, a day old does not.
  log::CaptureSink cap;
  standin_->stop();
  // The age counts from the second request, which renewed the entry at 60 s.
  clock_.advance(std::chrono::hours(23));
  EXPECT_EQ(check(), member);
  EXPECT_TRUE(cap.contains(log::Level::Info, trust::kTrustTarget, trust::kNoAnswerLog,
                           {{"peer", "Member { view_only: true, full: true }"}}))
      << cap.dump();
  // One more hour makes the age exactly 24 h. The unanswered check at 23 h must not have renewed
  // the entry, or the member verdict would still stand.
  clock_.advance(std::chrono::seconds(86'400) - std::chrono::hours(23));
  EXPECT_EQ(check(), TrustVerdict{Stranger{}});
}

TEST_F(TrustCheck, StatusesCachedOrFallenBackOn) {
  struct Case {
    unsigned status;
    bool cached;  // a refusal is a verdict; a server fault falls back
  };
  for (const Case c : {Case{403, true}, Case{404, true}, Case{502, false}, Case{503, false}}) {
    SCOPED_TRACE(c.status);
    // A different owner empties the cache. Without this, the stranger stored for 403 would still
    // be fresh when the 404 case expects an account.
    trust::cache(app_).set_owner("reset");
    answer(200, R"({"trusted":true})");
    EXPECT_EQ(check(), TrustVerdict{trust::Account{}});
    // Too old to be fresh but well within the day, so the next check asks the server and can still
    // fall back on the account verdict.
    clock_.advance(std::chrono::seconds(60));
    answer(c.status, "{}");
    const TrustVerdict got = check();
    EXPECT_EQ(got, c.cached ? TrustVerdict{Stranger{}} : TrustVerdict{trust::Account{}});
    const std::size_t n = asked();
    EXPECT_EQ(check(), got);
    // A refusal was stored and answers the repeat; a fallback does not count as fresh, so the
    // repeat asks again.
    EXPECT_EQ(asked(), c.cached ? n : n + 1);
    EXPECT_TRUE(account().is_signed_in());
  }
}

TEST_F(TrustCheck, ARefusedTokenSignsOutOnlyWhileItIsStillTheOne) {
  // The server refuses the token after it was replaced here: nothing is signed out.
  script("fault GET /v1/trust/* 1 delay 500\n");
  standin_->revoke(token_);
  auto pending = launch(trust::check_peer(app_, peer_));
  // The request must have left with the old token before the session is replaced; the scripted
  // delay holds its answer back meanwhile.
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.method == "GET"; }, kWaitMs));
  const std::string other = sign_up("t2@x.test");
  use_session(other);
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(pending.get(), TrustVerdict{Stranger{}});
  EXPECT_EQ(account().session()->second, other);
  // The current token refused: the session ends.
  standin_->revoke(other);
  EXPECT_EQ(check(), TrustVerdict{Stranger{}});
  EXPECT_FALSE(account().is_signed_in());
}

TEST_F(TrustCheck, ANewOwnerTokenEmptiesTheCache) {
  answer(200, R"({"trusted":true})");
  EXPECT_EQ(check(), TrustVerdict{trust::Account{}});
  // The clock has not moved, so the first verdict would still be fresh; the second request comes
  // from the token change alone.
  use_session(sign_up("t3@x.test"));
  EXPECT_EQ(check(), TrustVerdict{trust::Account{}});
  EXPECT_EQ(asked(), 2u);
}

TEST_F(TrustCheck, ASlowServerGivesTheFallbackAfterFiveSeconds) {
  log::CaptureSink cap;
  script("fault GET /v1/trust/* 0 delay 6000\n");
  ASSERT_TRUE(wait_timers_settled());
  auto pending = launch(trust::check_peer(app_, peer_));
  // The limit must be running before the clock moves, or the advances would not count towards its
  // five seconds.
  ASSERT_TRUE(wait_pending_timer());
  clock_.advance(std::chrono::seconds(4));
  EXPECT_NE(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  // Nothing was stored for this peer, so the fallback is a stranger.
  EXPECT_EQ(pending.get(), TrustVerdict{Stranger{}});
  EXPECT_TRUE(cap.contains(log::Level::Info, trust::kTrustTarget, trust::kNoAnswerLog, {{"peer", "Stranger"}}));
  standin_->stop();
}

}  // namespace
}  // namespace kestrune::app::account::testing
