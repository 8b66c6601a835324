#include <gtest/gtest.h>

#include "account_support.hpp"
#include "app/account/account.hpp"
#include "app/account/request.hpp"
#include "app/host_keys/lookup.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
namespace log = core::log;

constexpr std::uint32_t kId = 123456789;

// The key digits get a space on both sides, so a successful lookup also shows that the padding is
// ignored. The digit is repeated 64 times: 'b' becomes 32 bytes of 0xbb. The protocol goes in
// without quotes, as a JSON number.
std::string device(std::string_view relay_id, char key, bool online = true, std::string_view protocol = "6") {
  return R"({"relay_id":")" + std::string(relay_id) + R"(","online":)" + (online ? "true" : "false") +
         R"(,"public_key":" )" + std::string(64, key) + R"( ","protocol":)" + std::string(protocol) + "}";
}

class HostKeyLookup : public StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    env_ = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()},
                                 {std::string(api::kAccountCaFileEnv), standin_->ca_path().string()}});
    states_.manage(state::AppState::create(env_));
    states_.manage(std::make_shared<api::ClientSlot>(env_));
    manage(states_, env_);
    app_.states = &states_;
    app_.env = env_;
    host_keys::forget();
  }
  void TearDown() override {
    host_keys::forget();
    StandinFixture::TearDown();
  }
  void sign_in() {
    state(app_).with([&](Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.token = "tok";
    });
  }
  // Replaces the whole list of scripted answers. Without a shared list the second path answers
  // 404, which the lookup must accept and go on with the own devices alone.
  void lists(unsigned mine_status, std::string mine, std::optional<std::string> shared) {
    standin_->update_script([&](tools::account_standin::Script& s) {
      s.answers = {tools::account_standin::ScriptedAnswer{{"GET", "/v1/devices"}, 0, mine_status, {"application/json", mine}}};
      if (shared) {
        s.answers.push_back(
            tools::account_standin::ScriptedAnswer{{"GET", "/v1/orgs/devices"}, 0, 200, {"application/json", *shared}});
      } else {
        s.answers.push_back(tools::account_standin::ScriptedAnswer{{"GET", "/v1/orgs/devices"}, 0, 404, {}});
      }
    });
  }
  std::optional<host_keys::KnownKey> lookup(core::runtime::Clock* clock = nullptr) {
    return run(host_keys::lookup(app_, kId, clock));
  }

  core::fs::EnvLookup env_;
  state::StateManager states_;
  shell::AppHandle app_;
};

TEST_F(HostKeyLookup, SignedOutOrGuestAsksNothing) {
  EXPECT_FALSE(lookup());
  state(app_).with([](Account::Fields& f) { f.file.guest = true; });
  EXPECT_FALSE(lookup());
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(HostKeyLookup, TheSharedListWinsAndAMissWaitsForTheRefetchTime) {
  sign_in();
  // Both lists name the number, once written with spaces, but with different keys and protocols,
  // so 0xbb together with v6 can come only from the shared list.
  lists(200, R"({"devices":[)" + device("123 456 789", 'a', true, "5") + "]}",
        R"({"devices":[)" + device("123456789", 'b') + "," + device("12345678", 'c') + "]}");
  auto key = lookup();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key[0], 0xbb);
  EXPECT_TRUE(key->v6);
  auto log = standin_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path(), "/v1/devices");
  EXPECT_EQ(log[1].path(), "/v1/orgs/devices");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer tok");

  // Listed: no request. Not listed and the table is fresh: none, no request.
  EXPECT_TRUE(lookup());
  standin_->clear_log();
  EXPECT_FALSE(run(host_keys::lookup(app_, 987654321)));
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(HostKeyLookup, ListedDevicesFromTheCommandsStillRefetchAMiss) {
  sign_in();
  // The remembered entry for kId is offline and has key 'e'. Getting 0xff below proves that the
  // server was asked anyway: neither this entry nor the recent remember call stood in for a fetch.
  host_keys::remember(json::Value::parse("[" + device("111111111", 'd') + "," + device("123456789", 'e', false) + "]").value());
  lists(200, R"({"devices":[)" + device("123456789", 'f') + "]}", std::nullopt);
  auto key = lookup();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key[0], 0xff);
  EXPECT_FALSE(std::holds_alternative<host_keys::KnownKey>(host_keys::cached(111111111, false)))
      << "a fetch replaces the whole table";
}

TEST_F(HostKeyLookup, AFailedListKeepsTheTableAndALateOneIsGivenUp) {
  sign_in();
  // The shared list would have answered with 'b', yet a failing own list makes the whole lookup
  // fail, and the table stays without an entry.
  lists(500, R"({"detail":"down"})", R"({"devices":[)" + device("123456789", 'b') + "]}");
  EXPECT_FALSE(lookup());
  EXPECT_TRUE(std::holds_alternative<host_keys::Unknown>(host_keys::cached(kId, true)));

  core::runtime::ManualClock clock;
  lists(200, R"({"devices":[)" + device("123456789", 'a') + "]}", std::nullopt);
  standin_->update_script([](tools::account_standin::Script& s) {
    s.faults = {tools::account_standin::DeliveryFault{{"GET", "/v1/devices"}, 0,
                                                      tools::account_standin::DeliveryMode::Delay, 30s}};
  });
  log::CaptureSink cap;
  standin_->clear_log();
  auto late = launch(host_keys::lookup(app_, kId, &clock));
  // The clock may jump only once the lookup is under way; moved earlier, the time limit might
  // start counting after the jump and never run out.
  ASSERT_TRUE(standin_->wait_request([](const auto& r) { return r.path() == "/v1/devices"; }, kTestLimit));
  clock.advance(host_keys::kFetchLimit);
  ASSERT_EQ(late.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_TRUE(cap.find(log::Level::Info, host_keys::kTarget, host_keys::kKeysLateLog)) << cap.dump();
}

}  // namespace
}  // namespace kestrune::app::account::testing
