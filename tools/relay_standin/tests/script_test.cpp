/*
 * Feeds script text to parse_script and checks the resulting settings, or the exact error text
 * when a line is bad. A good script is applied line by line on top of a base, which is the default
 * script unless one is passed in. Some settings also show rules that live in the result, such as
 * when the relay asks for a password. No relay is started here.
 */
#include "tools/relay_standin/script.hpp"

#include <gtest/gtest.h>

namespace kestrune::tools::relay_standin {
namespace {

TEST(RelayScript, ParsesEverySetting) {
  // 64 hex digits make 32 bytes of 0xaa, and byte 31 checked below is the last of them.
  const std::string key(64, 'a');
  // The text mixes the accepted forms: an error code by name (Protocol) or by number (4 for
  // RelayFull), booleans as true, false or no, and values with spaces that run to the end of the
  // line.
  const std::string text =
      "# a comment line\n"
      "min-version 5\nmax-version 5   # trailing comment\n"
      "version-error Protocol incompatible protocol version\n"
      "register-error 4 2 relay is full\n"
      "auth-challenge\nauth-password secret words\nauth-totp 123456\nauth-access team\n"
      "auth-relay-secret " + key + "\nauth-ask-password false\nauth-ask-totp true\nauth-never-accept\n"
      "e2e-required true\nauth-key k1\nrate-cap-kbps 8000\nfirst-id 500\nttl-ms 250\nack-keepalive no\n"
      "drop-first 3 answer\nduplicate-incoming\nrewrite-answer-key " + key + "\nstrip-v6 both\n"
      "reauth-on-keepalive 1\nforget-on-keepalive 2\nnew-id-on-register 3\nundecodable-before-reply 4\n";
  const auto parsed = parse_script(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Script& s = *parsed;
  EXPECT_EQ(s.min_version, 5);
  EXPECT_EQ(s.max_version, 5);
  EXPECT_EQ(s.version_error, proto::RelayErrorCode::Protocol);
  EXPECT_EQ(s.version_error_message, kIncompatibleVersionText);
  ASSERT_TRUE(s.register_error);
  EXPECT_EQ(s.register_error->code, proto::RelayErrorCode::RelayFull);
  EXPECT_EQ(s.register_error->times, 2u);
  EXPECT_EQ(s.register_error->message, "relay is full");
  EXPECT_TRUE(s.auth.challenge);
  EXPECT_EQ(s.auth.password, std::optional<std::string>("secret words"));
  EXPECT_EQ(s.auth.totp, std::optional<std::string>("123456"));
  EXPECT_EQ(s.auth.access, std::optional<std::string>("team"));
  ASSERT_TRUE(s.auth.relay_secret);
  EXPECT_EQ((*s.auth.relay_secret)[31], 0xaa);
  // The explicit false wins over the password configured in the same script.
  EXPECT_FALSE(s.auth.asks_password());
  EXPECT_TRUE(s.auth.asks_totp());
  EXPECT_TRUE(s.auth.never_accept);
  EXPECT_TRUE(s.e2e_required);
  EXPECT_EQ(s.auth_key, std::optional<std::string>("k1"));
  EXPECT_EQ(s.rate_cap_kbps, 8000u);
  EXPECT_EQ(s.first_id, 500u);
  EXPECT_EQ(s.registration_ttl, std::chrono::milliseconds(250));
  EXPECT_FALSE(s.ack_keepalive);
  EXPECT_EQ(s.faults.drop_first, 3u);
  EXPECT_EQ(s.faults.drop_kind, std::optional<RequestKind>(RequestKind::Answer));
  // Without a number, duplicate-incoming means two copies in all.
  EXPECT_EQ(s.faults.incoming_copies, 2u);
  ASSERT_TRUE(s.faults.answer_key);
  // "both" has no field of its own; it sets the hello and the answer flag.
  EXPECT_TRUE(s.faults.strip_v6_hello);
  EXPECT_TRUE(s.faults.strip_v6_answer);
  EXPECT_EQ(s.faults.reauth_on_keepalive, 1u);
  EXPECT_EQ(s.faults.forget_on_keepalive, 2u);
  EXPECT_EQ(s.faults.new_id_on_register, 3u);
  EXPECT_EQ(s.faults.undecodable_before_reply, 4u);
}

// Besides good values this covers an unknown mode, an IPv6 address where four IPv4 bytes are
// stored, and a missing value.
TEST(RelayScript, StunSettings) {
  const auto parsed = parse_script("stun mapped-first\nstun-reflect 127.0.0.2\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->stun.mode, StunMode::mapped_first);
  EXPECT_EQ(parsed->stun.reflect, (std::array<std::uint8_t, 4>{127, 0, 0, 2}));
  for (const char* bad : {"stun loud\n", "stun-reflect ::1\n", "stun-reflect\n"})
    EXPECT_FALSE(parse_script(bad).ok()) << bad;
  for (const char* mode : {"silent", "wrong-id", "ipv6-only", "answer"})
    EXPECT_TRUE(parse_script(std::string("stun ") + mode).ok()) << mode;
}

// While no ask flag is set, the answer follows the configuration: a password makes asks_password()
// true, and with no code asks_totp() stays false.
TEST(RelayScript, DefaultsAskForWhatIsConfigured) {
  AuthPolicy p;
  EXPECT_FALSE(p.asks_password());
  p.password = "x";
  EXPECT_TRUE(p.asks_password());
  EXPECT_FALSE(p.asks_totp());
}

TEST(RelayScript, BadLinesNameTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"frobnicate 1", "line 1: unknown setting `frobnicate`"},
      {"\n\nmax-version six", "line 3: `max-version` needs a number"},
      {"max-version 70000", "line 1: `max-version` needs a number"},
      {"register-error Nope 1", "line 1: unknown error code `Nope`"},
      {"register-error 7 1", "line 1: unknown error code `7`"},
      {"register-error BadAuth", "line 1: `register-error` needs CODE TIMES [message]"},
      {"drop-first 1 ping", "line 1: unknown request kind `ping`"},
      {"strip-v6 all", "line 1: `strip-v6` needs hello, answer or both"},
      {"auth-relay-secret 00ff", "line 1: `auth-relay-secret` needs 64 hex digits"},
      {"auth-challenge now", "line 1: `auth-challenge` takes no value"},
      {"e2e-required maybe", "line 1: `e2e-required` needs true or false"},
      {"duplicate-incoming 0", "line 1: `duplicate-incoming` needs at least one copy"},
      {"auth-password", "line 1: `auth-password` needs a text"},
      {"auth-key-hex abc", "line 1: `auth-key-hex` needs hex digits"},
  };
  // Messages are compared whole, so changing any wording in the parser means changing this table
  // as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_script(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Only settings named in the text change: first-id goes from 9 to 10 while the rate cap of 1 is
// kept from the base.
TEST(RelayScript, LinesApplyOnTopOfTheBase) {
  Script base;
  base.rate_cap_kbps = 1;
  base.first_id = 9;
  const auto parsed = parse_script("first-id 10", base);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->rate_cap_kbps, 1u);
  EXPECT_EQ(parsed->first_id, 10u);
  EXPECT_EQ(parse_code("5"), std::optional<proto::RelayErrorCode>(proto::RelayErrorCode::IncompatibleVersion));
  EXPECT_EQ(code_name(proto::RelayErrorCode::BadAuth), "BadAuth");
  EXPECT_EQ(kind_name(RequestKind::Forward), "forward");
  // A key that is not UTF-8 can be scripted too.
  const auto raw = parse_script("auth-key-hex ff00fe");
  ASSERT_TRUE(raw.ok());
  // The explicit length 3 is needed because the key contains a zero byte, where a plain C string
  // would end after 0xff.
  EXPECT_EQ(raw->auth_key, std::optional<std::string>(std::string("\xff\x00\xfe", 3)));
}

}  // namespace
}  // namespace kestrune::tools::relay_standin
