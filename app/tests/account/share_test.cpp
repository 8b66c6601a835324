#include <gtest/gtest.h>

#include "app/account/relay_access.hpp"
#include "app/account/share.hpp"
#include "app/deep_link.hpp"
#include "device_identity_support.hpp"
#include "tools/account_standin/account_core.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;

constexpr std::string_view kId = "abcdefghij-_KLMNOPQR12";  // 22 characters

class ShareCall : public DeviceIdentityFixture {
 protected:
  Result<json::Value, std::string> call(std::string method, std::string path, std::optional<json::Value> body = {}) {
    return run(share::call(app_, std::move(method), std::move(path), std::move(body)));
  }
  static json::Value expires(std::uint64_t s) {
    json::Value v = json::Value::object();
    v.set("expires_in", s);
    return v;
  }
  // Gives an empty text when a step is missing or the id is not a string, so a caller can go on to
  // check it without a null pointer.
  static std::string link_id(const json::Value& answer) {
    const json::Value* link = answer.find("link");
    const json::Value* id = link ? link->find("id") : nullptr;
    return id && id->is_string() ? *id->if_string() : std::string();
  }
};

TEST_F(ShareCall, WithoutACredentialNothingIsSent) {
  auto r = call("POST", "/v1/links", expires(60));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sign in to your Kestrune account first");
  // A guest without a guest key yet has no credential either.
  be_guest();
  r = call("POST", "/v1/links", expires(60));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sign in to your Kestrune account first");
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(ShareCall, TheSessionTokenCreatesMarksAndRevokes) {
  const std::string token = sign_up("s@x.test");
  use_session(token);
  // Removes the sign-up from the log, so the total of three at the end is the create, the use and
  // the refused delete.
  standin_->clear_log();
  auto made = call("POST", "/v1/links", expires(600));
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string id = link_id(made.value());
  ASSERT_TRUE(deep_link::is_link_id(id)) << made.value().to_text();
  ASSERT_EQ(requests_to("/v1/links").size(), 1u);
  EXPECT_EQ(requests_to("/v1/links")[0].header("Authorization"), "Bearer " + token);

  auto used = call("POST", "/v1/links/" + id + "/used", json::Value::object());
  ASSERT_TRUE(used.ok()) << used.error();
  // Spent: the server no longer knows it, and its refusal is the server's own text.
  auto again = call("DELETE", "/v1/links/" + id);
  ASSERT_FALSE(again.ok());
  // Looks up this exact path, so the earlier request ending in "/used" is not among them.
  const auto refused = requests_to("/v1/links/" + id);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 404u);
  EXPECT_EQ(again.error(), standin::kUnknownLinkText);
  EXPECT_EQ(standin_->requests().size(), 3u) << "nothing is retried";
}

TEST_F(ShareCall, AGuestUsesItsGuestKey) {
  script("relay-address relay.test:3\n");
  be_guest();
  // A guest gets its key from the relay grant, so the fetch has to come first; the stored key then
  // serves as the bearer token.
  auto grant = run(fetch_relay_access(app_, true));
  ASSERT_TRUE(grant.ok()) << grant.error();
  standin_->clear_log();
  auto made = call("POST", "/v1/links", expires(60));
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_EQ(requests_to("/v1/links").size(), 1u);
  EXPECT_EQ(requests_to("/v1/links")[0].header("Authorization"), "Bearer " + grant.value().key);
}

TEST_F(ShareCall, OnlyTheLinkPathsWithALinkIdAreSent) {
  use_session(sign_up("p@x.test"));
  standin_->clear_log();
  const std::string id(kId);
  struct Case {
    std::string path;
    bool sent;
  };
  // Allowed are the bare link path, and that path with a 22 character id, alone or followed by
  // "/used". The ids with a slash, "?" or dots are also 22 characters long, so they are refused
  // for their characters and not their length.
  const Case cases[] = {
      {"/v1/links", true},
      {"/v1/links/" + id, true},
      {"/v1/links/" + id + "/used", true},
      {"/v1/links/", false},
      {"/v1/links//used", false},
      {"/v1/linksx", false},
      {"/v1/links/" + id.substr(1), false},  // 21 characters
      {"/v1/links/" + id + "x", false},       // 23 characters
      {"/v1/links/abcdefghij/KLMNOPQR123", false},
      {"/v1/links/abcdefghij?KLMNOPQR123", false},
      {"/v1/links/../devices/current1234", false},
      {"/v1/links/abcdefghij..KLMNOPQR12", false},
      {"/v1/links/" + id + "/used/", false},
      {"/v1/links/" + id + "/usedx", false},
      {"/v1/links/" + id + "?x=1", false},
      {"/v1/devices/current", false},
      {"/v1/me", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = standin_->requests().size();
    auto r = call("POST", c.path, json::Value::object());
    const std::size_t sent = standin_->requests().size() - before;
    if (c.sent) {
      EXPECT_EQ(sent, 1u) << c.path;
    } else {
      EXPECT_EQ(sent, 0u) << c.path;
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), share::kBadLinkIdText) << c.path;
    }
  }
}

TEST_F(ShareCall, AnUnreachableServerIsTheCannotReachText) {
  use_session(sign_up("u@x.test"));
  standin_->stop();
  auto r = call("POST", "/v1/links", expires(60));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Cannot reach the account server (")) << r.error();
  EXPECT_TRUE(r.error().ends_with(").")) << r.error();
  // Strictly longer than the frame with nothing in it, so some reason must stand between the
  // brackets.
  EXPECT_GT(r.error().size(), std::string_view("Cannot reach the account server ().").size());
}

}  // namespace
}  // namespace kestrune::app::account::testing
