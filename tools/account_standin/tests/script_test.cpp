/*
 * Feeds script text to parse_script and compares what comes back: the fields of the Script on
 * success, the whole error text on failure. Two smaller pieces, parse_body and RequestMatch, are
 * also tested directly. Script lines that describe tunnel frames are checked as raw bytes or by
 * decoding them with tunnel::read_frame. The last two tests build records by hand, pass them to
 * log_line and look at which fields appear and which values must stay out. The tests share no
 * state, so they can run in any order.
 */
#include "tools/account_standin/script.hpp"
#include "tools/account_standin/records.hpp"
#include "kestrune-proto/tunnel/frame.hpp"
#include "kestrune-core/json/value.hpp"

#include <gtest/gtest.h>

namespace kestrune::tools::account_standin {
namespace {

TEST(AccountScript, ParsesEverySetting) {
  // Sixty-four letters `a` pass as lower-case hex digits, the form `trust` insists on; `ABC` in
  // the error cases below fails it. The same key serves `device-online`, and the lookups further
  // down use it to find both entries.
  const std::string key(64, 'a');
  // Line order matters for repeated settings, because the checks below index into vectors: the
  // first `account` line becomes accounts[0], the second accounts[1], and `answer`, `fault` and
  // `link-fault` work the same way. Booleans are spelled `true`, `yes` and `1` in turn so that
  // each spelling is exercised.
  const std::string text =
      "# a comment line\n"
      "tls wrong-name\nrequire-proof true   # trailing comment\n"
      "account ada@example.com pw1 name=\"Ada Lovelace\" has-password=false code=123456\n"
      "account sso@example.com pw2 sso=true\n"
      "mfa-attempts 2\nmfa-ttl-ms 1000\n"
      "relay-address 127.0.0.1:21116\nrelay-key team key\nrelay-server-key-number yes\n"
      "refuse-allow-agent true\nrefuse-allow-shell 1\n"
      "device-online " + key + " false\n"
      "org-devices [{\"id\":\"x\"}]\n"
      "trust " + key + " 503 text down\n"
      "guest-claim tok-1 owner@example.com\n"
      "answer GET /v1/alerts* 0 200 json {\"alerts\":[]}\n"
      "answer * * 2 502 html\n"
      "fault POST /v1/auth/login 1 delay 250\nfault * /v1/devices 3 cut-body\n"
      "link-fault 1 status 404\nlink-fault 0 silence-after-welcome\n";
  const auto parsed = parse_script(text);
  // This has to stop the test, since the next line dereferences the result and a failed parse has
  // no Script to give.
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Script& s = *parsed;
  EXPECT_EQ(s.tls, TlsMode::WrongName);
  EXPECT_TRUE(s.require_proof);
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[0].email, "ada@example.com");
  EXPECT_EQ(s.accounts[0].password, "pw1");
  EXPECT_EQ(s.accounts[0].name, std::optional<std::string>("Ada Lovelace"));
  EXPECT_FALSE(s.accounts[0].has_password);
  EXPECT_EQ(s.accounts[0].code, std::optional<std::string>("123456"));
  EXPECT_FALSE(s.accounts[0].sso_required);
  EXPECT_TRUE(s.accounts[1].sso_required);
  // The second account line has no has-password option, so this checks the default of true and
  // that sso=true does not change it.
  EXPECT_TRUE(s.accounts[1].has_password);
  EXPECT_EQ(s.mfa_attempts, 2u);
  EXPECT_EQ(s.mfa_ttl, std::chrono::milliseconds(1000));
  EXPECT_EQ(s.relay_address, "127.0.0.1:21116");
  // The value takes in both words, so a relay key may contain a space without quotes, unlike the
  // quoted name of the first account.
  EXPECT_EQ(s.relay_key, std::optional<std::string>("team key"));
  EXPECT_TRUE(s.relay_server_key_number);
  EXPECT_TRUE(s.refuse_allow_agent);
  EXPECT_TRUE(s.refuse_allow_shell);
  EXPECT_EQ(s.device_online.at(key), false);
  EXPECT_EQ(s.org_devices, std::optional<std::string>("[{\"id\":\"x\"}]"));
  EXPECT_EQ(s.trust.at(key).status, 503u);
  EXPECT_EQ(s.trust.at(key).body.bytes, "down");
  EXPECT_EQ(s.guest_claims.at("tok-1"), "owner@example.com");
  ASSERT_EQ(s.answers.size(), 2u);
  // The star follows `alerts` directly, so the prefix is `/v1/alerts` and the bare path matches
  // with nothing after it. The method still has to agree, as the next check shows.
  EXPECT_TRUE(s.answers[0].match.matches("GET", "/v1/alerts"));
  EXPECT_FALSE(s.answers[0].match.matches("POST", "/v1/alerts"));
  EXPECT_EQ(s.answers[0].body.content_type, "application/json");
  // An `answer` line reads method, path, times, status and body, so `* * 2 502 html` gives times 2
  // and status 502.
  EXPECT_EQ(s.answers[1].times, 2u);
  EXPECT_EQ(s.answers[1].status, 502u);
  // The line names the kind `html` but gives no text, so the page comes from the parser. Looking
  // for one tag leaves its wording free to change.
  EXPECT_NE(s.answers[1].body.bytes.find("<html>"), std::string::npos);
  EXPECT_TRUE(s.answers[1].match.matches("DELETE", "/anything"));
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].mode, DeliveryMode::Delay);
  EXPECT_EQ(s.faults[0].delay, std::chrono::milliseconds(250));
  EXPECT_EQ(s.faults[1].mode, DeliveryMode::CutBody);
  EXPECT_EQ(s.faults[1].times, 3u);
  ASSERT_EQ(s.link_faults.size(), 2u);
  // In a `link-fault` line the count comes before the mode, so in `1 status 404` the 404 is the
  // status and the 1 is the count.
  EXPECT_EQ(s.link_faults[0].mode, LinkFaultMode::Status);
  EXPECT_EQ(s.link_faults[0].status, 404u);
  EXPECT_EQ(s.link_faults[1].mode, LinkFaultMode::SilenceAfterWelcome);
}

TEST(AccountScript, BodiesOfEveryKind) {
  struct Case {
    std::string text;
    std::string content_type;
    std::string bytes;
  };
  // An absent body and the word `empty` must give the same result, with no content type. JSON
  // keeps its text as written, including the space after the colon. The hex case has a zero byte
  // in the middle, so the expected string is given its length of 3; without it the literal would
  // end after one byte.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"empty", "", ""},
      {"json {\"a\": 1}", "application/json", "{\"a\": 1}"},
      {"text plain words", "text/plain; charset=utf-8", "plain words"},
      {"hex ff00c3", "application/octet-stream", std::string("\xff\x00\xc3", 3)},
      {"size 5", "text/plain; charset=utf-8", "xxxxx"},
  };
  for (const auto& c : cases) {
    const auto body = parse_body(c.text);
    ASSERT_TRUE(body.ok()) << c.text << ": " << body.error();
    EXPECT_EQ(body->content_type, c.content_type) << c.text;
    EXPECT_EQ(body->bytes, c.bytes) << c.text;
  }
}

TEST(AccountScript, PathMatchesExactlyOrByPrefix) {
  const RequestMatch exact{"GET", "/v1/devices"};
  EXPECT_TRUE(exact.matches("GET", "/v1/devices"));
  EXPECT_FALSE(exact.matches("GET", "/v1/devices/abc"));
  // The slash before the star is part of the prefix. `/v1/devices/abc` begins with `/v1/devices/`
  // and matches, while `/v1/devices` is one character short and does not.
  const RequestMatch prefix{"*", "/v1/devices/*"};
  EXPECT_TRUE(prefix.matches("PATCH", "/v1/devices/abc"));
  EXPECT_FALSE(prefix.matches("GET", "/v1/devices"));
}

TEST(AccountScript, ErrorsNameTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tls sideways", "line 1: `tls` needs normal, wrong-name, expired, other-ca, plain or stall"},
      {"\nrequire-proof maybe", "line 2: `require-proof` needs true or false"},
      {"account only@example.com", "line 1: `account` needs EMAIL PASSWORD"},
      {"account a@b c colour=red", "line 1: unknown `account` option `colour`"},
      {"trust ABC 200", "line 1: `trust` needs 64 lower-case hex digits"},
      {"org-devices {}", "line 1: `org-devices` needs a JSON array"},
      {"guest-claim tok", "line 1: `guest-claim` needs a TOKEN and an EMAIL"},
      {"data vault_key {not json", "line 1: `data` needs a KEY and a JSON value"},
      {"data vault_key", "line 1: `data` needs a KEY and a JSON value"},
      {"data-conflict vault_key many", "line 1: `data-conflict` needs a KEY and TIMES"},
      {"answer GET /x 0 99", "line 1: `answer` needs a status from 100 to 999"},
      {"answer GET x 0 200", "line 1: a path begins with `/` (or is `*`), not `x`"},
      {"answer GET /x 0 200 xml <a/>", "line 1: unknown body kind `xml`"},
      {"fault GET /x 0 explode", "line 1: unknown fault `explode`"},
      {"fault GET /x 0 delay soon", "line 1: `fault ... delay` needs milliseconds"},
      {"link-fault 0 status 101", "line 1: `link-fault ... status` needs a status other than 101"},
      {"no-such-setting 1", "line 1: unknown setting `no-such-setting`"},
      {"alert a@b 7 offline self", "line 1: `alert` needs EMAIL ID KIND DEVICE AGE_S [DETAIL-JSON]"},
      {"alert a@b 7.5 offline self 10", "line 1: `alert` needs EMAIL ID KIND DEVICE AGE_S [DETAIL-JSON]"},
      {"alert a@b 7 offline self 10 [1]", "line 1: `alert` needs a JSON object as its detail"},
      {"public-tunnels perhaps", "line 1: `public-tunnels` needs true or false"},
      {"tunnel-silent", "line 1: `tunnel-silent` needs true or false"},
      {"tunnel-frame", "line 1: `tunnel-frame` needs hex digits"},
      {"tunnel-frame 0g", "line 1: `tunnel-frame` needs hex digits"},
      {"tunnel-oversize-frame", "line 1: `tunnel-oversize-frame` needs a stream id"},
      {"tunnel-data-beyond-window 0", "line 1: `tunnel-data-beyond-window` needs a stream id"},
      {"tunnel-open-unknown 1 2", "line 1: `tunnel-open-unknown` needs a stream id"},
      {"tunnel-opens 257", "line 1: `tunnel-opens` needs a count from 1 to 4096 and a tunnel id"},
      {"tunnel-opens 0 00112233-4455-6677-8899-aabbccddeeff",
       "line 1: `tunnel-opens` needs a count from 1 to 4096 and a tunnel id"},
      {"tunnel-opens 2 00112233-4455-6677-8899aabbccddeeff0",
       "line 1: `tunnel-opens` needs a count from 1 to 4096 and a tunnel id"},
      {"device a@b", "line 1: `device` needs EMAIL NAME"},
      {"device a@b Desk online=maybe", "line 1: `device` option `online` needs true or false"},
      {"device a@b Desk colour=red", "line 1: unknown `device` option `colour`"},
      {"device a@b Desk relay_id", "line 1: `device` option `relay_id` needs a value after `=`"},
      {"device a@b Desk can_wake=maybe", "line 1: `device` option `can_wake` needs true or false"},
      {"device a@b Desk inventory=[1]", "line 1: `device` option `inventory` needs a JSON object"},
      {"device a@b Desk inventory={\"os\":", "line 1: `device` option `inventory` needs a JSON object"},
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = parse_script(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(AccountScript, TunnelLines) {
  // Repeated `tunnel-frame` lines add up in order, and the bytes are stored as given.
  const auto parsed = parse_script("public-tunnels false\ntunnel-silent true\ntunnel-frame 0100000001\ntunnel-frame 06000000070200\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Script& s = parsed.value();
  EXPECT_FALSE(s.public_tunnels);
  EXPECT_TRUE(s.tunnel_silent);
  ASSERT_EQ(s.tunnel_frames.size(), 2u);
  // The first byte is the frame type and the next four are the stream id, high byte first. The
  // explicit lengths are needed because the literals contain zero bytes.
  EXPECT_EQ(s.tunnel_frames[0], std::string("\x01\x00\x00\x00\x01", 5));
  EXPECT_EQ(s.tunnel_frames[1], std::string("\x06\x00\x00\x00\x07\x02\x00", 7));
  // An empty script is valid and shows the defaults that the lines above override.
  const auto plain = parse_script("");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value().public_tunnels) << "public tunnels are offered unless a line says not";
  EXPECT_FALSE(plain.value().tunnel_silent);
}

// The named raw frames, read back as the device's multiplexer reads them.
TEST(AccountScript, NamedTunnelFrames) {
  namespace tunnel = proto::tunnel;
  const auto parsed = parse_script(
      "tunnel-oversize-frame 3\ntunnel-open-unknown 4\ntunnel-data-beyond-window 5\n"
      "tunnel-opens 257 00112233-4455-6677-8899-aabbccddeeff\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& frames = parsed.value().tunnel_frames;
  // This fixes the layout that the indexes below rely on: frame 0 is oversized, frame 1 opens the
  // unknown stream, frames 2 to 18 carry the data and frames 19 to 275 are the opens. A setting
  // that starts to emit a different number of frames shifts all that follow it.
  ASSERT_EQ(frames.size(), 1u + 1u + 17u + 257u);
  auto view = [](const std::string& f) { return ByteView(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()); };

  // 16390 is the 5-byte header plus a payload of 16385, one more than 16384.
  EXPECT_EQ(frames[0].size(), 16390u);
  EXPECT_EQ(frames[0][0], 3) << "a Data frame";
  EXPECT_FALSE(tunnel::read_frame(view(frames[0]))) << "one byte too long to be read";

  const auto open = tunnel::read_frame(view(frames[1]));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, tunnel::FrameType::Open);
  EXPECT_EQ(open->id, 4u);

  // Seventeen frames are needed because 262145 is 16 times 16384 plus 1. Payload sizes are summed
  // without the headers, since the window is measured against the data itself.
  std::size_t data = 0;
  for (std::size_t i = 2; i < 19; ++i) {
    const auto f = tunnel::read_frame(view(frames[i]));
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->type, tunnel::FrameType::Data);
    EXPECT_EQ(f->id, 5u);
    data += f->payload.size();
  }
  EXPECT_EQ(data, 262145u) << "one byte beyond the window";

  // The id's hex digits in written order, with no bytes swapped. Every open frame from the last
  // setting must start its payload with them.
  const std::array<std::uint8_t, 16> want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  for (std::size_t i = 19; i < frames.size(); ++i) {
    const auto f = tunnel::read_frame(view(frames[i]));
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->type, tunnel::FrameType::Open);
    // Stream ids count up from 1: index 19 gives 1 and the last index, 275, gives 257.
    EXPECT_EQ(f->id, i - 18) << "streams 1 to 257";
    EXPECT_TRUE(std::equal(want.begin(), want.end(), f->payload.begin()));
  }
}

TEST(AccountScript, AlertLinesKeepTheirFields) {
  // The first alert has a negative id and a detail with a space in it; the second stops after the
  // age, so its detail must come back empty.
  const auto parsed = parse_script("alert a@b.test -3 disk_low self 90000 {\"mount\": \"/home\"}\nalert c@d 9 x dev 0");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& a = parsed.value().alerts;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].email, "a@b.test");
  EXPECT_EQ(a[0].id, -3);
  EXPECT_EQ(a[0].kind, "disk_low");
  EXPECT_EQ(a[0].device, "self");
  EXPECT_EQ(a[0].age_s, 90000);
  EXPECT_EQ(a[0].detail, "{\"mount\": \"/home\"}");
  EXPECT_EQ(a[1].detail, "");
}

TEST(AccountScript, LinesApplyOnTopOfTheBase) {
  // The base gets one account and one flag. The parsed line must append to the accounts, and the
  // flag it does not mention must survive.
  Script base;
  base.accounts.push_back(ScriptAccount{.email = "first@example.com", .password = "a"});
  base.require_proof = true;
  const auto parsed = parse_script("account second@example.com b\n", base);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_TRUE(parsed->require_proof);
  ASSERT_EQ(parsed->accounts.size(), 2u);
  EXPECT_EQ(parsed->accounts[1].email, "second@example.com");
}

}  // namespace
}  // namespace kestrune::tools::account_standin

namespace kestrune::tools::account_standin {
namespace {

// Tunnel frames go to the JSON log with their type, stream, length and reset
// code; a message the multiplexer would not read keeps only its length.
TEST(AccountLogLine, TunnelFramesCarryTheirFields) {
  // `data` is what the record holds of the frame and `length` is the frame's full size, so the two
  // may differ.
  struct Case {
    std::string data;
    std::size_t length;
    const char* frame;
  };
  // Type 6, then stream bytes 00 00 01 02, which make 1 × 256 + 2 = 258, then reset code 4.
  const std::string reset("\x06\x00\x00\x01\x02\x04", 6);
  // A 5-byte header and 59 filler bytes make a 64-byte head, standing for a much longer frame. The
  // last two cases share it, so their different results come from the length alone: 9000 is
  // readable, 16390 is not.
  const std::string data_head = std::string("\x03\x00\x00\x00\x09", 5) + std::string(59, 'a');
  for (const Case& c : {Case{reset, 6, R"({"type":6,"stream":258,"length":6,"reset":4})"},
                        Case{data_head, 9000, R"({"type":3,"stream":9,"length":9000,"reset":null})"},
                        Case{data_head, 16390, R"({"type":null,"length":16390})"}}) {
    FrameRecord f{.kind = FrameKind::Binary, .data = c.data, .tunnel = true, .length = c.length};
    auto v = core::json::Value::parse(log_line(f));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value().find("path")->to_text(), "\"/v1/tunnel\"");
    ASSERT_NE(v.value().find("tunnel_frame"), nullptr);
    EXPECT_EQ(v.value().find("tunnel_frame")->to_text(), c.frame);
  }
  // The same bytes as the reset case, but with the tunnel flag left unset. The flag decides
  // whether the fields appear, not the content.
  FrameRecord link{.kind = FrameKind::Binary, .data = reset};
  auto v = core::json::Value::parse(log_line(link));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().find("tunnel_frame"), nullptr) << "account link frames stay as they were";
}

// Secrets of a body stay out of the log, whatever member holds them.
TEST(AccountLogLine, BodySecretsAreHidden) {
  // The body mixes three values to hide with one to keep. The harmless client_id must still be
  // there at the end, so dropping the whole body would not pass.
  RequestRecord r{.method = "PUT", .target = "/v1/orgs/x/sso",
                  .body = R"({"client_id":"c","client_secret":"s3cr3t","new_password":"pw-new","code":"kri_x"})"};
  const std::string line = log_line(r);
  for (const char* secret : {"s3cr3t", "pw-new", "kri_x"}) EXPECT_EQ(line.find(secret), std::string::npos) << secret;
  // Finding the member with plain quotes also shows that the body is logged as JSON and not as an
  // escaped string.
  EXPECT_NE(line.find(R"("client_id":"c")"), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrune::tools::account_standin
