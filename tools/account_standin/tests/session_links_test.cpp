// Session links: made with a session token or a guest key, read by anybody,
// revoked and spent by their owner only.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

// Twenty-two characters are what 16 bytes take in unpadded base64url: 128 bits at 6 a character,
// rounded up. The cast keeps a negative char out of isalnum, where it would be undefined.
bool is_link_id(const std::string& id) {
  return id.size() == 22 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

class SessionLinks : public StandinTest {
 protected:
  // The credential may be a session token or a guest key. The status check is an EXPECT because
  // ASSERT needs a void function, so after a refusal the error body is still parsed and returned.
  json::Value create(const std::string& credential, std::uint64_t expires_in = 600) {
    json::Value body = json::Value::object();
    body.set("expires_in", expires_in);
    const auto r = call("POST", "/v1/links", body, credential);
    EXPECT_EQ(r.status, 200u) << r.body;
    return parse(r.body);
  }
};

TEST_F(SessionLinks, CreateReadRevoke) {
  const std::string token = sign_up("links@example.com");
  const auto made = create(token);
  const std::string id = text_at(*made.find("link"), "id");
  EXPECT_TRUE(is_link_id(id)) << id;
  EXPECT_EQ(made.find("link")->find("expires_in")->as_u64(), std::optional<std::uint64_t>(600));
  EXPECT_EQ(text_at(made, "url"), standin->base_url() + "/l/" + id);
  EXPECT_EQ(standin->base_url(), "https://127.0.0.1:" + std::to_string(standin->port()));
  // The same owner asking again gets a new link, not the one already open.
  EXPECT_NE(text_at(*create(token).find("link"), "id"), id);

  // Anybody may read a link; only its owner revokes it.
  const auto read = call("GET", "/v1/links/" + id);
  ASSERT_EQ(read.status, 200u);
  // The clock stands still between the two calls, so the whole answers can be compared, lifetime
  // included.
  EXPECT_EQ(parse(read.body), made);
  const std::string other = sign_up("other@example.com");
  // A stranger gets the same 404 as for an unknown id. This has to come before the owner's
  // revocation, after which a 404 would prove nothing about ownership.
  EXPECT_EQ(call("DELETE", "/v1/links/" + id, "", other).status, 404u);
  EXPECT_EQ(call("DELETE", "/v1/links/" + id, "", token).status, 204u);
  EXPECT_EQ(call("DELETE", "/v1/links/" + id, "", token).status, 404u);
  EXPECT_EQ(call("GET", "/v1/links/" + id).status, 404u);
}

TEST_F(SessionLinks, UsedSpendsAndExpiryEnds) {
  const std::string token = sign_up("spend@example.com");
  const std::string id = text_at(*create(token).find("link"), "id");
  // Spending removes the link for readers too, and a second spend finds nothing.
  EXPECT_EQ(call("POST", "/v1/links/" + id + "/used", "{}", token).status, 204u);
  EXPECT_EQ(call("GET", "/v1/links/" + id).status, 404u);
  EXPECT_EQ(call("POST", "/v1/links/" + id + "/used", "{}", token).status, 404u);

  // The end is exclusive: a link of 300 seconds is read at 299 and gone at exactly 300.
  const std::string short_lived = text_at(*create(token, 300).find("link"), "id");
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(call("GET", "/v1/links/" + short_lived).status, 200u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(call("GET", "/v1/links/" + short_lived).status, 404u);
}

// A lifetime past a week is answered as a week: the largest number a body
// can hold neither overflows the expiry nor makes a link that never ends.
TEST_F(SessionLinks, AHugeLifetimeIsClampedToAWeek) {
  const std::string token = sign_up("long@example.com");
  constexpr std::uint64_t kWeek = 604800;
  // The week itself, one second more, 2^62 and 2^64 - 1, so both the edge and the sums that could
  // wrap are tried.
  for (const std::uint64_t asked : {kWeek, kWeek + 1, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    SCOPED_TRACE(asked);
    const auto made = create(token, asked);
    EXPECT_EQ(made.find("link")->find("expires_in")->as_u64(), std::optional<std::uint64_t>(kWeek));
  }
  const std::string id = text_at(*create(token, ~std::uint64_t{0}).find("link"), "id");
  clock.advance(std::chrono::seconds(kWeek - 1));
  EXPECT_EQ(call("GET", "/v1/links/" + id).status, 200u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(call("GET", "/v1/links/" + id).status, 404u);
}

TEST_F(SessionLinks, GuestKeysMakeLinksAndBadRequestsAreRefused) {
  json::Value guest = json::Value::object();
  guest.set("public_key", Identity(0x44).public_hex());
  // A guest has no account: posting a public key is enough to get a key that owns links.
  const std::string key = text_at(parse(call("POST", "/v1/relay/guest", guest).body), "key");
  const std::string id = text_at(*create(key).find("link"), "id");
  EXPECT_TRUE(is_link_id(id));
  EXPECT_EQ(call("DELETE", "/v1/links/" + id, "", key).status, 204u);

  const std::string token = sign_up("bad@example.com");
  EXPECT_EQ(call("POST", "/v1/links", "{\"expires_in\":600}").status, 401u);
  // A negative number and a number in quotes are refused, not clamped or converted.
  EXPECT_EQ(call("POST", "/v1/links", "{\"expires_in\":-1}", token).status, 400u);
  EXPECT_EQ(call("POST", "/v1/links", "{\"expires_in\":\"600\"}", token).status, 400u);
  EXPECT_EQ(call("GET", "/v1/links", "", token).status, 405u);
  // The guest's link is already revoked here, so a 405 instead of a 404 shows that the method is
  // judged before the link is looked up.
  EXPECT_EQ(call("GET", "/v1/links/" + id + "/used", "", token).status, 405u);
  EXPECT_EQ(call("GET", "/v1/links/" + id + "/other").status, 404u);
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
