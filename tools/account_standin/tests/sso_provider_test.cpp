// The identity provider: organisations, the start page's checks, its own
// sign-in form and the one-time code's redemption against the challenge.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/text/url.hpp"
#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;
namespace text = core::text;

// Verifier and challenge are a pair: the start page is given the challenge, the redemption the
// verifier, and a code is redeemed only when the two fit. Neither can be changed alone.
constexpr std::string_view kIdpVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kIdpChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// The tests only read this address out of the Location header, so nothing has to listen on the
// port.
constexpr std::string_view kIdpRedirect = "http://127.0.0.1:4711/sso";

// Encoding matters here: the redirect address and a state with a space would otherwise break the
// query.
std::string idp_start_target(text::FormPairs pairs) { return "/v1/auth/sso/start?" + text::form_encode(pairs); }
// A request the start page accepts. Tests vary one value of it at a time, so a refusal can be put
// down to that value.
text::FormPairs idp_good_pairs(std::string state = "st-1") {
  return {{"client", "app"},
          {"email", "new@org.test"},
          {"redirect_uri", std::string(kIdpRedirect)},
          {"code_challenge", std::string(kIdpChallenge)},
          {"state", std::move(state)}};
}
// The callback's pairs from a Location header.
text::FormPairs idp_callback_pairs(const std::string& location) {
  // With a start position of 0, rfind is a prefix test. A missing header fails here but does no
  // harm below: find gives npos, npos + 1 wraps to 0, and the empty string decodes to no pairs.
  EXPECT_EQ(location.rfind(std::string(kIdpRedirect) + "?", 0), 0u) << location;
  return text::form_decode(location.substr(location.find('?') + 1));
}
// The first match wins. The marker for a missing key differs from an empty value, which a callback
// could also carry.
std::string idp_value(const text::FormPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return "<none>";
}

class SsoProvider : public StandinTest {
 protected:
  void start_with(std::string_view lines) {
    auto s = parse_script(lines);
    ASSERT_TRUE(s.ok()) << s.error();
    standin->set_script(std::move(s).value());
  }
  HttpResponse redeem(const std::string& code, std::string_view verifier = kIdpVerifier) {
    json::Value b = json::Value::object();
    b.set("code", code);
    b.set("code_verifier", std::string(verifier));
    return call("POST", "/v1/auth/sso/token", b);
  }
  std::string code_from_start() {
    auto r = call("GET", idp_start_target(idp_good_pairs()));
    EXPECT_EQ(r.status, 302u) << r.body;
    // The provider's form, when it shows one, is sent as it is.
    if (r.header("Location").value_or("").starts_with("/sso/idp")) r = call("POST", "/sso/idp", std::string("state=st-1"));
    return idp_value(idp_callback_pairs(r.header("Location").value_or("")), "code");
  }
};

TEST_F(SsoProvider, ScriptLinesAreReadOrRefused) {
  // The domain is lowered to "org.test", quotes keep "Org Ltd" one word, and a line without a
  // fourth word leaves the organisation optional.
  auto s = parse_script("sso-org Org.TEST \"Org Ltd\" required\nsso-org b.test B\nsso-idp error denied \"No, sorry\"");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->sso_orgs.size(), 2u);
  EXPECT_EQ(s->sso_orgs[0].domain, "org.test");
  EXPECT_EQ(s->sso_orgs[0].name, "Org Ltd");
  EXPECT_TRUE(s->sso_orgs[0].required);
  EXPECT_FALSE(s->sso_orgs[1].required);
  EXPECT_EQ(s->sso_idp, SsoIdpMode::Error);
  EXPECT_EQ(s->sso_error, "denied");
  EXPECT_EQ(s->sso_error_description, std::optional<std::string>("No, sorry"));
  // In order: no name, a fourth word other than "required", no mode, an unknown mode, an error
  // without its code, and a word too many after "auto".
  for (const char* bad : {"sso-org d", "sso-org d n maybe", "sso-idp", "sso-idp sometimes", "sso-idp error",
                          "sso-idp auto now"})
    EXPECT_FALSE(parse_script(bad).ok()) << bad;
}

TEST_F(SsoProvider, DiscoverKnowsTheScriptedOrganisations) {
  start_with("sso-org org.test \"Org Ltd\"");
  json::Value b = json::Value::object();
  b.set("email", "ada@ORG.test");
  auto r = call("POST", "/v1/auth/sso/discover", b);
  EXPECT_EQ(r.status, 200u);
  // Compared as text, so the order of the keys counts too. The id is "org-" followed by the
  // domain.
  EXPECT_EQ(r.body, R"({"sso":true,"required":false,"org":{"id":"org-org.test","name":"Org Ltd"}})");
  // The scripted domain is only the beginning of this one, and a beginning is not a match.
  b.set("email", "ada@org.test.else");
  EXPECT_EQ(call("POST", "/v1/auth/sso/discover", b).status, 404u);
}

TEST_F(SsoProvider, TheStartPageChecksWhatItIsGiven) {
  start_with("sso-idp auto");
  struct Case {
    std::string name, key, value;
  };
  // Each case spoils one value of a good request. 65536 is one past the largest port, and the
  // short challenge has lost its first character.
  const Case bad[] = {
      {"other client", "client", "web"},
      {"other host", "redirect_uri", "http://localhost:4711/sso"},
      {"other path", "redirect_uri", "http://127.0.0.1:4711/sso/x"},
      {"no port", "redirect_uri", "http://127.0.0.1:/sso"},
      {"port too big", "redirect_uri", "http://127.0.0.1:65536/sso"},
      {"https", "redirect_uri", "https://127.0.0.1:4711/sso"},
      {"short challenge", "code_challenge", std::string(kIdpChallenge.substr(1))},
  };
  for (const auto& c : bad) {
    auto pairs = idp_good_pairs();
    // The pairs are bound by reference, so the value is overwritten in place and the others stay
    // good.
    for (auto& [k, v] : pairs)
      if (k == c.key) v = c.value;
    const auto r = call("GET", idp_start_target(pairs));
    // A bad request is answered on the spot with an HTML page and not by a redirect, since the
    // address to redirect to may be the very thing that is wrong.
    EXPECT_EQ(r.status, 400u) << c.name;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8") << c.name;
  }
  // The space has to survive both the query of the start page and the query of the callback.
  const auto ok = call("GET", idp_start_target(idp_good_pairs("st 9")));
  ASSERT_EQ(ok.status, 302u);
  const auto back = idp_callback_pairs(ok.header("Location").value_or(""));
  EXPECT_EQ(idp_value(back, "state"), "st 9");
  EXPECT_NE(idp_value(back, "code"), "<none>");
}

TEST_F(SsoProvider, TheFormSignsInAndTheCodeIsGoodOnceForAMinute) {
  start_with("sso-idp form");
  const auto r = call("GET", idp_start_target(idp_good_pairs()));
  ASSERT_EQ(r.status, 302u);
  const std::string page_at = r.header("Location").value_or("");
  // The state in the page's address ties the form to the sign-in begun above; the form's post
  // carries it again.
  EXPECT_EQ(page_at, "/sso/idp?state=st-1");
  const auto page = call("GET", page_at);
  ASSERT_EQ(page.status, 200u);
  for (const char* part : {"new@org.test", "type=\"password\"", "<button", "method=\"post\""})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  const auto sent = call("POST", "/sso/idp", std::string("state=st-1&password=anything"));
  ASSERT_EQ(sent.status, 302u);
  const std::string code = idp_value(idp_callback_pairs(sent.header("Location").value_or("")), "code");
  // A wrong verifier spends the code as well.
  const auto wrong = redeem(code, std::string(43, 'a'));
  // The wrong verifier has 43 letters, as many as the right one, so its length is not what gives
  // it away.
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(wrong.body, R"({"detail":"The sign-in code is not valid."})");
  EXPECT_EQ(redeem(code).status, 400u);

  // The first code is spent, so a new start is needed. This one is redeemed with the right
  // verifier and then tried again.
  const std::string fresh = code_from_start();
  const auto in = redeem(fresh);
  ASSERT_EQ(in.status, 200u) << in.body;
  const auto v = parse(in.body);
  EXPECT_FALSE(text_at(v, "token").empty());
  EXPECT_EQ(text_at(*v.find("user"), "email"), "new@org.test");
  // An account that came in through the provider is reported as having no password.
  EXPECT_EQ(*v.find("user")->find("password"), json::Value(false));
  EXPECT_EQ(redeem(fresh).status, 400u);

  const std::string aging = code_from_start();
  // The minute's end is exclusive: at 60 seconds the code is refused, at 59 it is still good. The
  // second code is fetched after the first advance so that its age starts from zero.
  clock.advance(60s);
  EXPECT_EQ(redeem(aging).status, 400u);
  const std::string young = code_from_start();
  clock.advance(59s);
  EXPECT_EQ(redeem(young).status, 200u);
}

TEST_F(SsoProvider, TheProvidersFailuresReachTheCallback) {
  struct Case {
    std::string script;
    text::FormPairs pairs;  // besides the state
  };
  const Case cases[] = {
      {"sso-idp error denied", {{"error", "denied"}}},
      {"sso-idp error denied \"Not you\"", {{"error", "denied"}, {"error_description", "Not you"}}},
      {"sso-idp no-code", {}},
  };
  for (const auto& c : cases) {
    start_with(c.script);
    const auto r = call("GET", idp_start_target(idp_good_pairs()));
    ASSERT_EQ(r.status, 302u) << c.script;
    text::FormPairs want = c.pairs;
    // The state goes last because the comparison takes order into account. For "no-code" it is
    // then the only pair, which also proves that no code slipped in.
    want.emplace_back("state", "st-1");
    EXPECT_EQ(idp_callback_pairs(r.header("Location").value_or("")), want) << c.script;
  }
  start_with("sso-idp stale-state-first");
  // In this mode the first callback carries a state the client did not send; the provider's page
  // then holds the link with the right one.
  const auto first = call("GET", idp_start_target(idp_good_pairs()));
  EXPECT_NE(idp_value(idp_callback_pairs(first.header("Location").value_or("")), "state"), "st-1");
  const auto page = call("GET", "/sso/idp?state=st-1");
  // The closing quote in the search makes sure the state ends there and is not the start of a
  // longer one.
  EXPECT_NE(page.body.find("state=st-1\""), std::string::npos) << page.body;
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
