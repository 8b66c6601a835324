/*
 * Drives the browser sign-on end to end against a scripted account server, with raw sockets, curl
 * or Chromium playing the user's browser. A typical test starts sso::run as a future, reads the
 * address handed to the opener to learn the loopback port, state and challenge, and then sends the
 * callback to that port. It checks three outcomes: the page the browser gets, the result in the
 * future, and the calls made on the main window. The sign-on's deadlines run on a manual clock, so
 * they pass when a test advances it, while socket reads and waits for other threads use real time.
 * A sign-on still waiting at the end of a test is cancelled in TearDown.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "app/account/sso/listener.hpp"
#include "app/account/sso/sso.hpp"
#include "commands_support.hpp"
#include "kestrune-core/text/url.hpp"
#include "platform/open_address.hpp"
#include "platform/sim/open_address.hpp"
#include "platform/sim/webview.hpp"
#include "tools/account_standin/script.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using SsoResult = Result<commands::AccountStatus, commands::AccountError>;

// Compared byte for byte with what the endpoint serves, so a change to the served page must be
// repeated here. It holds the body alone because curl prints no headers; raw socket tests wrap it
// in sso_http.
constexpr std::string_view kSsoSuccessPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n<title>You are signed in to Kestrune</title>\n</head>\n"
    "<body style=\"font-family:system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em\">\n"
    "<h1 style=\"font-size:1.3em\">You are signed in to Kestrune</h1>\n"
    "<p>You are signed in to Kestrune. You can close this window.</p>\n</body>\n</html>\n";

// The message goes in as HTML, so callers pass it already escaped, such as "&lt;" for "<". An
// empty message leaves a paragraph that begins with the space before "Go back".
std::string sso_failure_page(std::string_view message_html) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width\">\n<title>The sign-in did not work</title>\n</head>\n"
         "<body style=\"font-family:system-ui,sans-serif;margin:15vh auto;max-width:32em;padding:0 1em\">\n"
         "<h1 style=\"font-size:1.3em\">The sign-in did not work</h1>\n<p>" +
         std::string(message_html) + " Go back to Kestrune and try again.</p>\n</body>\n</html>\n";
}

// Builds the whole answer, headers in their exact order, because the socket tests compare complete
// streams. Content-Length counts bytes, not characters: "Not found" gives 9, and an accented
// letter in UTF-8 counts as 2.
std::string sso_http(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

const std::string kSsoNotFound = sso_http("404 Not Found", "Not found");
// The answer to a request for the right path whose state does not match. It is a 400, unlike a
// failure reported by the provider, which is shown with 200.
const std::string kSsoWrongSignIn =
    sso_http("400 Bad Request", sso_failure_page("This sign-in is not the sign-in that Kestrune started."));

// A plain loopback client: connects, sends the pieces (a pause between
// them), reads to the end of the stream. -1 from connect when refused.
struct SsoPeer {
  int fd = -1;
  // The address is in host byte order and is turned round here, so 0x7F000002 means 127.0.0.2. A
  // failed connect is not reported as a test failure; callers look at fd.
  explicit SsoPeer(std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      // Marks the peer as refused and keeps the destructor from closing the same number again,
      // which by then could belong to another socket of the process.
      fd = -1;
    }
  }
  ~SsoPeer() {
    if (fd >= 0) ::close(fd);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE
  // would end the whole test process.
  bool send_text(std::string_view text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything until the peer ends the stream (bounded).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the overall limit again even when the
      // peer stays silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // End of stream and a receive error both end the read, and whatever arrived before is still
      // returned.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // The marker makes an equality check fail visibly when the peer sent the right bytes but did
    // not close the connection.
    return out + "<timed out>";
  }
};

// "<refused>" separates a closed port from an endpoint that accepted the connection and sent
// nothing, which would give an empty string.
std::string sso_exchange(std::uint16_t port, std::string_view request) {
  SsoPeer peer(port);
  if (peer.fd < 0) return "<refused>";
  peer.send_text(request);
  return peer.read_all();
}

// The target is copied in untouched, so tests can send escaped, absolute or dotted paths that a
// URL library might tidy up first.
std::string sso_get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// One sign-on as the browser would see it.
struct SsoStarted {
  std::string address;
  // Stays 0 when the address or its redirect_uri could not be read.
  std::uint16_t port = 0;
  std::string state;
  std::string challenge;
  std::string redirect;
  core::text::FormPairs pairs;
};

// Gives each test a simulated shell with a main window, an opener that records addresses and a
// clock under test control. The usual order is script, start, opened, a browser exchange, then
// result_of.
class Sso : public CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    app_.shell = &shell_;
    ASSERT_TRUE(shell_.open_window({.label = "main"}).ok());
    opener_.emplace();
  }
  void TearDown() override {
    // A test that stopped at a failed assertion can leave a sign-on waiting, and that sign-on was
    // given a pointer to sso_clock_. It is cancelled before the opener and the base fixture are
    // taken down.
    sso::cancel_pending();
    opener_.reset();
    CommandsFixture::TearDown();
  }
  // A line that does not parse leaves the previous script in place. ASSERT_TRUE returns from this
  // helper alone, so the calling test is marked failed but runs on.
  void script(std::string_view lines) {
    auto s = standin::parse_script(lines, standin_->script());
    ASSERT_TRUE(s.ok()) << s.error();
    standin_->set_script(std::move(s).value());
  }
  std::future<SsoResult> start(std::string server = {}, std::string email = "ada@org.test") {
    if (server.empty()) server = standin_->base_url();
    return launch(sso::run(app_, std::move(server), std::move(email), {.clock = &sso_clock_}));
  }
  // The n-th address the opener was given, read as the browser reads it.
  SsoStarted opened(std::size_t n) {
    SsoStarted s;
    EXPECT_TRUE(wait_for([&] { return opener_->opened().size() >= n; })) << "the browser was not opened";
    // Checked again because EXPECT_TRUE does not stop the function; indexing with n - 1 would
    // otherwise read past the end. The caller then gets empty fields and port 0.
    if (opener_->opened().size() < n) return s;
    s.address = opener_->opened()[n - 1];
    auto url = core::text::parse_url(s.address);
    if (!url) return s;
    s.pairs = core::text::form_decode(url->query.value_or(""));
    // Should a key appear twice, the later value wins.
    for (const auto& [k, v] : s.pairs) {
      if (k == "state") s.state = v;
      if (k == "code_challenge") s.challenge = v;
      if (k == "redirect_uri") s.redirect = v;
    }
    if (auto r = core::text::parse_url(s.redirect); r && r->port) s.port = *r->port;
    return s;
  }
  // Throws because a gtest ASSERT cannot be used in a function that returns a value; gtest reports
  // the exception as a failure of the test. f.get() empties the future, so call this once for each
  // sign-on.
  static SsoResult result_of(std::future<SsoResult>& f) {
    if (f.wait_for(kTestLimit) != std::future_status::ready) throw std::runtime_error("the sign-on did not end");
    return f.get();
  }
  // Drains the shell before reading. The list grows over the whole test, so a test with several
  // sign-ons must compare from an offset. A window that is not found reads as no calls.
  std::vector<std::string> main_calls() {
    shell_.drain();
    auto w = shell_.sim_window("main");
    return w ? w->state().calls : std::vector<std::string>{};
  }
  // curl as the browser: the start address, redirects followed, the last page printed.
  std::string curl_follow(const std::string& address, bool follow = true, const std::string& form = {}) {
    const std::string cmd = "timeout 20 curl -s " + std::string(follow ? "-L " : "-o /dev/null -w '%{redirect_url}' ") +
                            (form.empty() ? std::string() : "-d '" + form + "' ") +
                            "--cacert '" + standin_->ca_path().string() + "' '" + address + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  platform::sim::SimShell shell_;
  std::optional<platform::sim::RecordingOpener> opener_;
  // Stands still until a test advances it.
  core::runtime::ManualClock sso_clock_;
};

// Sends a row of requests that must be turned away while one sign-on keeps waiting, then cancels
// it. Anything but a well-formed GET for exactly /sso gets 404; a good request whose last state
// differs gets 400. The state is judged before the error parameter, so a wrong state cannot report
// a failure.
TEST_F(Sso, TheEndpointAnswersEveryRequestExactly) {
  auto f = start();
  const SsoStarted s = opened(1);
  ASSERT_NE(s.port, 0);
  const std::string st = "state=" + s.state;
  struct Case {
    std::string name, request, answer;
  };
  // In the 9000-byte case the connection stays open and the clock stands still, so the answer must
  // come from the amount of input and not from a timeout. In "one byte off" the state has 32
  // characters: 31 are kept and the last becomes "B" if it was "A", otherwise "A", so it differs
  // whatever state was drawn.
  const Case cases[] = {
      {"site icon", sso_get("/favicon.ico"), kSsoNotFound},
      {"no blank line in 9000 bytes", "GET /sso?" + st + "&code=c HTTP/1.1\r\nX: " + std::string(9000, 'a'),
       kSsoNotFound},
      {"no query", sso_get("/sso"), kSsoWrongSignIn},
      {"wrong state", sso_get("/sso?code=c&state=nope"), kSsoWrongSignIn},
      {"two states, the last wrong", sso_get("/sso?" + st + "&state=nope&code=c"), kSsoWrongSignIn},
      {"state one byte off", sso_get("/sso?code=c&state=" + s.state.substr(0, 31) + (s.state[31] == 'A' ? "B" : "A")),
       kSsoWrongSignIn},
      {"state with a byte more", sso_get("/sso?code=c&" + st + "A"), kSsoWrongSignIn},
      {"wrong state with an error", sso_get("/sso?error=x&state=" + s.state + "x"), kSsoWrongSignIn},
      {"POST", "POST /sso?code=c&" + st + " HTTP/1.1\r\n\r\n", kSsoNotFound},
      {"upper-case path", sso_get("/SSO?code=c&" + st), kSsoNotFound},
      {"two spaces", "GET  /sso?code=c&" + st + " HTTP/1.1\r\n\r\n", kSsoNotFound},
      {"a fourth part", "GET /sso?code=c&" + st + " HTTP/1.1 x\r\n\r\n", kSsoNotFound},
      {"absolute form", sso_get("http://127.0.0.1:" + std::to_string(s.port) + "/sso?code=c&" + st), kSsoNotFound},
      {"short version", "GET /sso?code=c&" + st + " HTTP\r\n\r\n", kSsoNotFound},
      {"not UTF-8", "GET /sso?code=\xff&" + st + " HTTP/1.1\r\n\r\n", kSsoNotFound},
      {"path through a dot segment elsewhere", sso_get("/a/../b/sso?code=c&" + st), kSsoNotFound},
      {"escaped path", sso_get("/s%73o?code=c&" + st), kSsoNotFound},
      {"cut off", "GET /sso?code=c&" + st + " HTTP/1.1\r\n", kSsoNotFound},
  };
  for (const auto& c : cases) {
    SsoPeer peer(s.port);
    ASSERT_GE(peer.fd, 0) << c.name;
    peer.send_text(c.request);
    // Closes the sending side only, so the endpoint sees the end of the stream while the answer
    // can still be read. Without it the endpoint would wait on a clock that does not move.
    if (c.name == "cut off") ::shutdown(peer.fd, SHUT_WR);
    EXPECT_EQ(peer.read_all(), c.answer) << c.name;
  }
  // Bound to 127.0.0.1 alone: another loopback address finds nothing there.
  EXPECT_LT(SsoPeer(s.port, 0x7F000002).fd, 0);
  // None of them ended the sign-on.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  sso::cancel_pending();
  SsoResult r = result_of(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "The sign-in was cancelled.");
  EXPECT_EQ(r.error().error, std::optional<std::string>("sso_cancelled"));
  EXPECT_EQ(r.error().status, std::nullopt);
  // The port is closed with the sign-on.
  EXPECT_EQ(sso_exchange(s.port, sso_get("/sso")), "<refused>");
  // Cancelling does not bring the window forward, unlike a failure the provider reports.
  EXPECT_TRUE(main_calls().empty());
}

// Each case needs a new sign-on, since a matching state with an error or without a code ends it.
// The text shown is the description, or the error when the description is blank, or a fixed
// sentence when there is neither error nor code.
TEST_F(Sso, TheProvidersFailuresEndTheSignOnAndBringTheWindowForward) {
  // 500 characters, cut to "<" and 299 times "d". The page shows "&lt;" and still has all 299, so
  // the cut comes before the escaping.
  const std::string long_text = "<" + std::string(499, 'd');
  std::string e_acute_300, e_acute_301;
  // The letter is two bytes in UTF-8: 301 of them are 602 bytes, and the expected cut keeps 300
  // letters, or 600 bytes. A cut at 300 bytes would leave 150.
  for (int i = 0; i < 300; ++i) e_acute_300 += "\xc3\xa9";
  e_acute_301 = e_acute_300 + "\xc3\xa9";
  struct Case {
    std::string name;
    std::string query;  // after the state
    std::string page_text, result_text;
    std::string before = {};  // before the state
  };
  // form_encode with an empty key gives "=value", and substr(1) drops the "=". "+%20+" decodes to
  // three spaces and counts as blank, while "+a+%26+b" becomes " a & b" and keeps its leading
  // space.
  const Case cases[] = {
      {"description cut to 300", "&error=denied&error_description=" + core::text::form_encode({{"", long_text}}).substr(1),
       "&lt;" + std::string(299, 'd'), "<" + std::string(299, 'd')},
      {"blank description", "&error=access_denied&error_description=+%20+", "access_denied", "access_denied"},
      {"empty error", "&error=", "", ""},
      {"description kept untrimmed", "&error=e&error_description=+a+%26+b", " a &amp; b", " a & b"},
      {"cut by scalar values, not bytes", "&error=e&error_description=" + core::text::form_encode({{"", e_acute_301}}).substr(1),
       e_acute_300, e_acute_300},
      {"the last state counts", "&error=e", "e", "e", "state=other&"},
      {"empty code", "&code=", "The sign-in gave no code.", "The sign-in gave no code."},
      {"no code", "", "The sign-in gave no code.", "The sign-in gave no code."},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::size_t calls_before = main_calls().size();
    auto f = start();
    // The opener's list also grows from case to case, so the n-th sign-on reads the n-th address.
    const SsoStarted s = opened(++n);
    EXPECT_EQ(sso_exchange(s.port, sso_get("/sso?" + c.before + "state=" + s.state + c.query)),
              sso_http("200 OK", sso_failure_page(c.page_text)))
        << c.name;
    SsoResult r = result_of(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().detail, "The sign-in did not work: " + c.result_text) << c.name;
    EXPECT_EQ(r.error().status, std::nullopt);
    EXPECT_EQ(r.error().error, std::nullopt);
    // The result can be ready before the window calls are recorded, so the test waits for three
    // more before it compares the new part of the list.
    EXPECT_TRUE(wait_for([&] { return main_calls().size() >= calls_before + 3; }));
    const auto calls = main_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end()),
              (std::vector<std::string>{"unminimize", "show", "set_focus"}))
        << c.name;
  }
  // One log line for each failed sign-on, eight in all.
  EXPECT_EQ(cap_.count(core::log::Level::Info, sso::kTarget, sso::kDidNotFinishLog), std::size(cases));
}

// Slashes at the end of the server address are dropped, and an email of spaces alone is sent as an
// empty value.
TEST_F(Sso, TheStartAddressHasItsExactForm) {
  auto f = start(standin_->base_url() + "//", "   ");
  const SsoStarted s = opened(1);
  const std::string head = standin_->base_url() + "/v1/auth/sso/start?client=app&email=&redirect_uri=";
  ASSERT_EQ(s.address.substr(0, head.size()), head);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(s.port) + "/sso";
  // Challenge and state are compared with what was read from this same address, so the check
  // covers the order of the parameters, their plain spelling and that nothing follows them.
  EXPECT_EQ(s.address, head + core::text::form_encode({{"", redirect}}).substr(1) + "&code_challenge=" + s.challenge +
                           "&state=" + s.state);
  EXPECT_EQ(s.redirect, redirect);
  EXPECT_EQ(cap_.count(core::log::Level::Info, sso::kTarget, sso::kWaitsLog), 1u);
  sso::cancel_pending();
  (void)result_of(f);
}

TEST_F(Sso, VerifiersStatesAndChallengesAreFreshAndWellFormed) {
  auto alphabet_only = [](const std::string& t) {
    return t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    // A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 base64url characters
    // without padding.
    const std::string v = sso::new_verifier(), st = sso::new_state(), c = sso::challenge_of(v);
    EXPECT_EQ(v.size(), 43u);
    EXPECT_EQ(st.size(), 32u);
    EXPECT_EQ(c.size(), 43u);
    EXPECT_TRUE(alphabet_only(v) && alphabet_only(st) && alphabet_only(c));
    seen.insert(v);
    seen.insert(st);
  }
  // 100 verifiers and 100 states, with no value repeated, not even between the two kinds.
  EXPECT_EQ(seen.size(), 200u);
  // RFC 7636's own example.
  EXPECT_EQ(sso::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(Sso, TheBrowserFollowsTheProviderBackAndTheDeviceIsSignedIn) {
  script("sso-idp auto");
  // Read before the sign-on starts and handed to wait_settled afterwards, so that the settling
  // caused by this sign-in can be told from earlier ones.
  const std::size_t settles = link_settles();
  auto f = start({}, " new@org.test ");
  const SsoStarted s = opened(1);
  // curl plays the browser: the start page, the provider, then our endpoint.
  EXPECT_EQ(curl_follow(s.address), kSsoSuccessPage);
  SsoResult r = result_of(f);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_TRUE(r.value().signed_in);
  EXPECT_EQ(main_calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  wait_settled(settles);
  EXPECT_NE(file_text().find("new@org.test"), std::string::npos);
  EXPECT_TRUE(vault_opens().empty());
  EXPECT_EQ(sso_exchange(s.port, sso_get("/sso")), "<refused>");
  // The exchange carried the verifier whose challenge the start page got.
  const auto sent = requests_to(sso::kTokenPath);
  // Exactly one exchange: the code is not sent a second time.
  ASSERT_EQ(sent.size(), 1u);
  const json::Value body = body_of(sent.back());
  EXPECT_EQ(sso::challenge_of(text_of(body, "code_verifier")), s.challenge);
  secret(text_of(body, "code_verifier"));
  secret(text_of(body, "code"));
  secret(s.state);
  secret(account().session() ? account().session()->second : std::string());
}

// The first curl run stops at the provider's password form, and the sign-on must still be waiting
// there. The second run posts the form and follows the redirects to the endpoint.
TEST_F(Sso, TheProvidersFormIsFilledAndSentBack) {
  script("sso-idp form");
  const std::size_t settles = link_settles();
  auto f = start({}, "form@org.test");
  const SsoStarted s = opened(1);
  const std::string form = curl_follow(s.address);
  EXPECT_NE(form.find("form@org.test"), std::string::npos) << form;
  EXPECT_NE(form.find("type=\"password\""), std::string::npos) << form;
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const std::string sent = "state=" + core::text::form_encode({{"", s.state}}).substr(1) + "&password=pw";
  EXPECT_EQ(curl_follow(standin_->base_url() + "/sso/idp", true, sent), kSsoSuccessPage);
  SsoResult r = result_of(f);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  wait_settled(settles);
  EXPECT_NE(file_text().find("form@org.test"), std::string::npos);
  secret(s.state);
}

TEST_F(Sso, AStaleStateIsRefusedAndTheSameSignOnCompletesAfterwards) {
  script("sso-idp stale-state-first");
  const std::size_t settles = link_settles();
  auto f = start();
  const SsoStarted s = opened(1);
  // The provider's first redirect carries a wrong state; the callback's head is sent in pieces.
  const std::string stale = curl_follow(s.address, false);
  // rfind with position 0 tests whether the text starts with the redirect address.
  ASSERT_EQ(stale.rfind(s.redirect, 0), 0u) << stale;
  EXPECT_EQ(sso_exchange(s.port, sso_get(stale.substr(stale.find("/sso")))), kSsoWrongSignIn);
  const std::string page = curl_follow(standin_->base_url() + "/sso/idp?state=" + s.state);
  const auto href = page.find("href=\"");
  ASSERT_NE(href, std::string::npos) << page;
  // The 6 is the length of the text href=" and the value runs up to the next quote.
  std::string right = page.substr(href + 6, page.find('"', href + 6) - href - 6);
  // The link was escaped for HTML, so "&amp;" must become "&" again, or the endpoint would see a
  // parameter named "amp;state" or the like.
  for (std::size_t at; (at = right.find("&amp;")) != std::string::npos;) right.replace(at, 5, "&");
  const std::string request = sso_get(right.substr(right.find("/sso")));
  SsoPeer peer(s.port);
  // Pieces of 7 bytes with a pause between them make the endpoint gather the request head over
  // several reads, with the final blank line possibly split between two.
  for (std::size_t at = 0; at < request.size(); at += 7) {
    peer.send_text(request.substr(at, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(peer.read_all(), sso_http("200 OK", std::string(kSsoSuccessPage)));
  SsoResult r = result_of(f);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  wait_settled(settles);
  secret(s.state);
}

// A refusal by the account server differs from one by the provider: its message stands without the
// "did not work" prefix, the status 400 is kept in the error, and the window is not brought
// forward.
TEST_F(Sso, AFailedExchangeShowsTheServersMessage) {
  auto f = start();
  const SsoStarted s = opened(1);
  // A code the server never gave.
  EXPECT_EQ(sso_exchange(s.port, sso_get("/sso?code=made-up&state=" + s.state)),
            sso_http("200 OK", sso_failure_page("The sign-in code is not valid.")));
  SsoResult r = result_of(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "The sign-in code is not valid.");
  EXPECT_EQ(r.error().status, std::optional<std::uint16_t>(400));
  EXPECT_TRUE(main_calls().empty());
  EXPECT_FALSE(account().session());
}

TEST_F(Sso, AnExchangedAnswerThatCannotBeStoredFailsAfterTheSuccessPage) {
  // The token request is answered with 200 and a body that holds no session token. The browser
  // already shows success and the window has come forward, so the failure appears in the result
  // alone and no session is kept.
  script("sso-idp auto\nanswer POST /v1/auth/sso/token 1 200 json {\"user\":null}");
  auto f = start();
  const SsoStarted s = opened(1);
  EXPECT_EQ(curl_follow(s.address), kSsoSuccessPage);
  SsoResult r = result_of(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "The account server sent no session token.");
  EXPECT_EQ(main_calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_FALSE(account().session());
}

// Starting a second sign-on ends the first with the same error as a cancel and closes its port.
// State and challenge are drawn anew.
TEST_F(Sso, ANewerSignOnCancelsTheOlderOne) {
  script("sso-idp auto");
  const std::size_t settles = link_settles();
  auto first = start();
  const SsoStarted a = opened(1);
  auto second = start();
  const SsoStarted b = opened(2);
  SsoResult ra = result_of(first);
  ASSERT_FALSE(ra.ok());
  EXPECT_EQ(ra.error(), sso::cancelled_error());
  EXPECT_EQ(sso_exchange(a.port, sso_get("/sso")), "<refused>");
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.challenge, b.challenge);
  // The second still waits and completes.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(curl_follow(b.address), kSsoSuccessPage);
  SsoResult rb = result_of(second);
  ASSERT_TRUE(rb.ok()) << rb.error().detail;
  wait_settled(settles);
}

TEST_F(Sso, OnceTheCodeIsHereNeitherCancelNorDeadlineStopTheSignOn) {
  script("sso-idp auto\nfault POST /v1/auth/sso/token 1 delay 400");
  const std::size_t settles = link_settles();
  auto f = start();
  const SsoStarted s = opened(1);
  std::string page;
  // Curl blocks until the delayed answer arrives, so it needs its own thread for the test to
  // cancel meanwhile. The thread writes to page, which may be read only after the join.
  std::thread browser([&] { page = curl_follow(s.address); });
  // The server has the exchange and holds its answer back.
  EXPECT_TRUE(wait_for([&] { return !requests_to(sso::kTokenPath).empty(); }));
  sso::cancel_pending();
  // Advances by the whole limit, enough to end a sign-on that was still waiting for its code.
  sso_clock_.advance(sso::kSignOnLimit);
  // Joined before any ASSERT, because returning with a joinable std::thread would end the process
  // through std::terminate.
  browser.join();
  EXPECT_EQ(page, kSsoSuccessPage);
  SsoResult r = result_of(f);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  wait_settled(settles);
}

TEST_F(Sso, CancelWithNothingPendingAnswersNullAndChangesNothing) {
  start_dispatcher([&](commands::Registry& r) { sso::register_sso_commands(r, app_); });
  const std::uint64_t number = sso::next_sign_on_number();
  CommandAnswer a = call("account_sso_cancel", "{}");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  // The same number as before shows that a cancel with nothing to end does not use one up.
  EXPECT_EQ(sso::next_sign_on_number(), number);
  // And the command ends a pending one.
  auto f = start();
  (void)opened(1);
  a = call("account_sso_cancel", "{}");
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(result_of(f).error(), sso::cancelled_error());
}

TEST_F(Sso, TheDeadlineEndsTheWaitAndClosesThePort) {
  auto f = start();
  const SsoStarted s = opened(1);
  // The timer must exist before the clock moves. A timer set after the advance would count from
  // the later time and the deadline would not be reached.
  ASSERT_TRUE(wait_for([&] { return sso_clock_.pending_timers() > 0; }));
  // 299 seconds leave the port answering, and one more reaches the limit of 300.
  sso_clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(sso_exchange(s.port, sso_get("/favicon.ico")), kSsoNotFound);
  sso_clock_.advance(std::chrono::seconds(1));
  SsoResult r = result_of(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "The sign-in took too long. Try again.");
  EXPECT_EQ(r.error().error, std::nullopt);
  EXPECT_EQ(sso_exchange(s.port, sso_get("/sso")), "<refused>");
}

TEST_F(Sso, AnIdlePeerIsAnsweredNotFoundAfterFiveSeconds) {
  auto f = start();
  const SsoStarted s = opened(1);
  // The wait's deadline, then the reader's limit beside it.
  ASSERT_TRUE(wait_for([&] { return sso_clock_.pending_timers() == 1; }));
  SsoPeer idle(s.port);
  // The second timer shows that the endpoint has accepted the silent connection and begun to count
  // its five seconds.
  ASSERT_TRUE(wait_for([&] { return sso_clock_.pending_timers() == 2; }));
  sso_clock_.advance(std::chrono::milliseconds(4999));
  pollfd p{idle.fd, POLLIN, 0};
  // Nothing may arrive at 4999 ms of manual time; the poll waits 100 ms of real time to be sure.
  // One more millisecond makes 5000 and brings the answer.
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  sso_clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(idle.read_all(), kSsoNotFound);
  // A second request on one connection is never read: the first answer ends it.
  SsoPeer twice(s.port);
  // The second request has the right state and a code, so reading it would end the sign-on. The
  // future still waiting afterwards shows it was ignored.
  twice.send_text(sso_get("/favicon.ico") + sso_get("/sso?code=c&state=" + s.state));
  EXPECT_EQ(twice.read_all(), kSsoNotFound);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  sso::cancel_pending();
  (void)result_of(f);
}

TEST_F(Sso, OpeningTheBrowserCanFail) {
  opener_->fail_with("no opener here");
  auto f = start();
  SsoResult r = result_of(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "Cannot open the browser (no opener here).");
  EXPECT_EQ(cap_.count(core::log::Level::Info, sso::kTarget, sso::kDidNotFinishLog), 0u);
  // Clears the failure, so the next error can come only from the bad server address, which is
  // refused before the opener is called.
  opener_->fail_with(std::nullopt);
  auto bad = start("http://[bad");
  SsoResult b = result_of(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().detail, "The address of the account server is not valid.");
  EXPECT_EQ(opener_->opened().size(), 1u);  // the failed one only
}

TEST_F(Sso, DiscoverAsksTheServerAndA404IsNoSingleSignOn) {
  script("sso-org org.test \"Org Ltd\" required");
  start_dispatcher([&](commands::Registry& r) { sso::register_sso_commands(r, app_); });
  // to_text yields the address as a quoted JSON string, which is why the raw strings below put no
  // quotes around it.
  const std::string server = json::Value(standin_->base_url()).to_text();
  CommandAnswer a = call("account_sso_discover", R"({"server":)" + server + R"(,"email":" Ada@ORG.test "})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value.to_text(), R"({"sso":true,"required":true,"org":{"id":"org-org.test","name":"Org Ltd"}})");
  EXPECT_EQ(body_of(requests_to(sso::kDiscoverPath).back()).to_text(), R"({"email":"Ada@ORG.test"})");
  a = call("account_sso_discover", R"({"server":)" + server + R"(,"email":"b@else.test"})");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value.to_text(), R"({"sso":false,"required":false,"org":null})");
  standin_->stop();
  a = call("account_sso_discover", R"({"server":)" + server + R"(,"email":"b@else.test"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(text_of(a.value, "detail").rfind("Cannot reach the account server (", 0), 0u) << a.value.to_text();
  // The key must be present with a null value: no server answered, so there is no HTTP status to
  // give.
  EXPECT_TRUE(a.value.find("status")->is_null());
}

// The real browser: Debian's Chromium, headless with a private profile, is
// the opener; it follows the stand-in's redirects to our endpoint and prints
// the page it ends on. Its certificate checks are off for the stand-in's
// test authority only, on loopback.
TEST_F(Sso, ARealBrowserCompletesTheSignOn) {
  constexpr const char* kChromium = "/usr/bin/chromium";
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium << " (Debian's chromium package; scripts/setup installs it)";
  script("sso-idp auto");
  opener_.reset();
  const std::filesystem::path profile = dir_ / "chromium-profile";
  const std::filesystem::path printed = dir_ / "chromium-dom.html";
  std::thread browser;
  // The opener has to return at once, because the sign-on goes on to serve the very browser
  // started here. Chromium therefore runs on its own thread.
  platform::set_address_opener([&](const std::string& address) -> Result<void, std::string> {
    const std::string cmd = "timeout 60 " + std::string(kChromium) +
                            " --headless --no-sandbox --disable-gpu --no-first-run --ignore-certificate-errors"
                            " --user-data-dir='" + profile.string() + "' --dump-dom '" + address + "' > '" +
                            printed.string() + "' 2>/dev/null";
    // The command is captured by copy, since the thread outlives this call.
    browser = std::thread([cmd] { (void)std::system(cmd.c_str()); });
    return {};
  });
  const std::size_t settles = link_settles();
  auto f = launch(sso::run(app_, standin_->base_url(), "browser@org.test", {.clock = &sso_clock_}));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends on the result or after 60 seconds of real time, and asserts nothing yet, because the
  // browser thread must be joined first.
  while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end) {
  }
  // This opener refers to local variables of the test, so it is removed before they go out of
  // scope.
  platform::set_address_opener({});
  // There is no thread to join if the opener was not called. The join also means Chromium has
  // finished writing the printed page before it is read.
  if (browser.joinable()) browser.join();
  ASSERT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "the browser did not come back";
  SsoResult r = f.get();
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_TRUE(r.value().signed_in);
  wait_settled(settles);
  std::ifstream in(printed);
  std::stringstream dom;
  dom << in.rdbuf();
  // Chromium prints its own rendering of the document tree, which need not match the served bytes,
  // so one sentence is looked for instead of the whole page.
  EXPECT_NE(dom.str().find("You are signed in to Kestrune. You can close this window."), std::string::npos)
      << dom.str();
  EXPECT_NE(file_text().find("browser@org.test"), std::string::npos);
  EXPECT_TRUE(account().session());
}

}  // namespace
}  // namespace kestrune::app::account::testing
