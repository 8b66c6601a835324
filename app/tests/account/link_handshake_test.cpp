/*
 * Checks the client's side of the WebSocket opening: how the request key is made and how the
 * server's accept value is judged. A predictable random source lets one key be compared with a
 * literal and eight more with the accept values Boost.Beast computes. The last test feeds one
 * right value and a row of near misses to the matcher.
 */
#include <gtest/gtest.h>

#include <boost/beast/websocket/detail/hybi13.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/account/link_handshake.hpp"
#include "common/base64.hpp"

namespace kestrune::app::account::link {
namespace {

// Hands out 0, 1, 2 and so on, going on across calls, so the first key is made of bytes 0 to 15
// and the second of 16 to 31.
class CountingRandom : public platform::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    ++calls;
  }
  int calls = 0;

 private:
  std::uint8_t next_ = 0;
};

TEST(LinkHandshake, KeyIsSixteenRandomBytesInStandardBase64) {
  CountingRandom random;
  const std::string key = websocket_key(random);
  // 16 bytes are five groups of three and one byte over, hence 24 characters ending in two equals
  // signs.
  EXPECT_EQ(key, "AAECAwQFBgcICQoLDA0ODw==");
  Bytes decoded;
  ASSERT_TRUE(from_base64(key, decoded));
  EXPECT_EQ(decoded.size(), 16u);
  // The next key takes fresh bytes.
  EXPECT_NE(websocket_key(random), key);
  EXPECT_EQ(random.calls, 2);
}

TEST(LinkHandshake, AcceptIsTheValueOfTheProtocolForTheKey) {
  // The worked example of the protocol's own description.
  EXPECT_EQ(expected_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The WebSocket library the server side uses agrees on other keys.
  CountingRandom random;
  for (int i = 0; i < 8; ++i) {
    const std::string key = websocket_key(random);
    boost::beast::websocket::detail::sec_ws_accept_type theirs;
    boost::beast::websocket::detail::make_sec_ws_accept(theirs, key);
    EXPECT_EQ(expected_accept(key), std::string(theirs.data(), theirs.size())) << key;
  }
}

TEST(LinkHandshake, OnlyTheExactAcceptIsTaken) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  struct Case {
    const char* what;
    std::optional<std::string> accept;
    bool ok;
  };
  // The two cases with bytes replaced keep the right length of 28, so a length check alone cannot
  // refuse them.
  const std::vector<Case> cases = {
      {"the right value", good, true},
      {"missing", std::nullopt, false},
      {"empty", std::string(), false},
      {"another key's value", expected_accept("AAECAwQFBgcICQoLDA0ODw=="), false},
      {"letter case changed", "S3pPLMBiTxaQ9kYGzzhZRbK+xOo=", false},
      {"trailing tab", good + "\t", false},
      {"trailing space", good + " ", false},
      {"a control character", good.substr(0, 5) + "\x01" + good.substr(6), false},
      {"a byte above ASCII", good.substr(0, 5) + "\xc3\xa9" + good.substr(7), false},
      {"the key echoed back", key, false},
  };
  for (const auto& c : cases) {
    // Stays without a value for the missing header, which keeps that case apart from an empty one.
    std::optional<std::string_view> accept;
    if (c.accept) accept = *c.accept;
    EXPECT_EQ(accept_matches(accept, key), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace kestrune::app::account::link
