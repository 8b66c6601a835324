// Reading the relay's pinned key from its settings text.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/host/relay_key.hpp"
#include "kestrune-core/config/config.hpp"

namespace kestrune::app::host {
namespace {

TEST(RelayKey, ParsesExactlySixtyFourHexDigitsAfterTrimming) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::array<std::uint8_t, 32> expected{};
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>((i % 16) * 0x11);

  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {lower, true},
      {upper, true},
      {"  \t" + lower + "\n", true},
      {lower.substr(0, 63), false},
      {lower + "0", false},
      {lower.substr(0, 62) + "g0", false},
      {lower.substr(0, 31) + " " + lower.substr(32), false},
      {"0x" + lower.substr(2), false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    const auto key = parse_relay_key(c.text);
    ASSERT_EQ(key.has_value(), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(*key, expected) << c.text;
    }
  }
}

// The settings keep relay keys under the relay text trimmed and with A to Z
// lower-cased; look-ups normalise the same way.
TEST(RelayKey, SettingsKeysAreStoredAndFoundNormalised) {
  core::config::Config c;
  c.set_relay_key("  Relay.Example.TEST:21116\n", std::string("k1"));
  EXPECT_EQ(c.relay_keys, (std::map<std::string, std::string>{{"relay.example.test:21116", "k1"}}));
  EXPECT_EQ(c.relay_key("relay.example.test:21116"), "k1");
  EXPECT_EQ(c.relay_key(" RELAY.example.test:21116 "), "k1");
  EXPECT_EQ(c.relay_key("relay.example.test"), std::nullopt);
  // Only ASCII letters change case.
  c.set_relay_key("\xC3\x84" "B", std::string("k2"));
  EXPECT_EQ(c.relay_key("\xC3\x84" "b"), "k2");
  // A new key replaces the old; none removes the entry.
  c.set_relay_key("relay.example.test:21116", std::string("k3"));
  EXPECT_EQ(c.relay_key("Relay.Example.Test:21116"), "k3");
  c.set_relay_key("RELAY.EXAMPLE.TEST:21116", std::nullopt);
  EXPECT_EQ(c.relay_key("relay.example.test:21116"), std::nullopt);
  EXPECT_EQ(c.relay_keys.size(), 1u);
}

}  // namespace
}  // namespace kestrune::app::host
