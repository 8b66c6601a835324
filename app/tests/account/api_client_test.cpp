#include <gtest/gtest.h>

#include <fstream>

#include "account_support.hpp"
#include "app/account/api/call.hpp"
#include "app/account/api/client.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using api::ApiError;
using api::ClientSlot;

class ApiClient : public StandinFixture {
 protected:
  // The CA file is passed through a lookup made for the test, so the process's real environment is
  // not touched.
  core::fs::EnvLookup ca_env() const {
    return app::testing::env_of({{std::string(api::kAccountCaFileEnv), standin_->ca_path().string()}});
  }
  Result<json::Value, ApiError> get(ClientSlot& slot, std::string path, std::string base = {}) {
    return run(api::call(slot, "GET", base.empty() ? standin_->base_url() : base, std::move(path), std::nullopt,
                         std::nullopt));
  }
  // Matches the path under every method and adds to the script without removing what is there.
  void answer(std::string path, unsigned status, std::string content_type, std::string bytes) {
    standin_->update_script([&](standin::Script& s) {
      s.answers.push_back(standin::ScriptedAnswer{{"*", path}, 0, status, {content_type, bytes}});
    });
  }
  // Gives a fixed word for a success or a status error, so a test that searches the text fails
  // with a readable message instead of reading the wrong variant.
  std::string transport_text(const Result<json::Value, ApiError>& r) {
    if (r.ok()) return "(success)";
    const auto* t = std::get_if<api::Transport>(&r.error());
    return t ? t->text : "(status)";
  }
};

TEST_F(ApiClient, TrustComesOnlyFromTheCaFileAndACertificateThatFits) {
  answer("/v1/ping", 200, "application/json", R"({"ok":true})");
  {
    ClientSlot slot(ca_env());
    auto r = get(slot, "/v1/ping");
    ASSERT_TRUE(r.ok()) << transport_text(r);
    EXPECT_EQ(r.value(), json::Value::parse(R"({"ok":true})").value());
    EXPECT_TRUE(standin_->requests().back().server_name.empty()) << "no server name for an address";
    // A DNS name is checked against the certificate's names and sent as the server name.
    auto named = get(slot, "/v1/ping", "https://localhost:" + std::to_string(standin_->port()));
    ASSERT_TRUE(named.ok()) << transport_text(named);
    EXPECT_EQ(standin_->requests().back().server_name, "localhost");
  }
  struct Case {
    const char* name;
    standin::TlsMode mode;
    bool with_ca;
  };
  // Each case breaks one thing: the first has a good certificate but no CA to check it with, the
  // others have the CA and a certificate that does not fit.
  for (const Case& c : {Case{"no CA setting", standin::TlsMode::Normal, false},
                        Case{"wrong name", standin::TlsMode::WrongName, true},
                        Case{"expired", standin::TlsMode::Expired, true},
                        Case{"other CA", standin::TlsMode::OtherCa, true}}) {
    standin_->update_script([&](standin::Script& s) { s.tls = c.mode; });
    // The two successful calls above are still in the log and would spoil the check that no
    // request arrived.
    standin_->clear_log();
    // A new slot per case is needed, because a client keeps the trust it was created with and
    // could also reuse a connection that is already open.
    ClientSlot slot(c.with_ca ? ca_env() : app::testing::env_of({}));
    auto r = get(slot, "/v1/ping");
    EXPECT_NE(transport_text(r).find("certificate verify failed"), std::string::npos) << c.name << ": " << transport_text(r);
    // Verification fails during the handshake, so no request, and with it no token, ever leaves
    // the client.
    EXPECT_TRUE(standin_->requests().empty()) << c.name;
  }
}

TEST_F(ApiClient, AFailedCreationIsKeptAndNeverTriedAgain) {
  // The path is named before the file exists, so creating the client fails; the error must name
  // the file.
  const auto missing = dir_ / "later.pem";
  ClientSlot slot(app::testing::env_of({{std::string(api::kAccountCaFileEnv), missing.string()}}));
  auto first = get(slot, "/v1/ping");
  ASSERT_FALSE(first.ok());
  const std::string text = transport_text(first);
  EXPECT_NE(text.find(missing.string()), std::string::npos) << text;
  // From here on the file is valid, so a second attempt would succeed. Getting the same text again
  // proves that the slot keeps its first failure and does not read the file anew.
  std::filesystem::copy_file(standin_->ca_path(), missing);
  EXPECT_EQ(transport_text(get(slot, "/v1/ping")), text);
  EXPECT_TRUE(standin_->requests().empty());

  // A file without any certificate fails the same way.
  const auto empty = dir_ / "empty.pem";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // client reads it.
  std::ofstream(empty) << "not a certificate\n";
  ClientSlot other(app::testing::env_of({{std::string(api::kAccountCaFileEnv), empty.string()}}));
  EXPECT_NE(transport_text(get(other, "/v1/ping")).find(empty.string()), std::string::npos);
}

TEST_F(ApiClient, TheConnectAndExchangeLimitsRunOnTheClock) {
  // Declared before the slot that holds a pointer to it, so it outlives the client that uses it.
  core::runtime::ManualClock clock;
  api::ClientOptions options;
  options.clock = &clock;
  ClientSlot slot(ca_env(), options);
  // Waits in real time, up to the test limit, until the call has a timer on the manual clock.
  // Advancing earlier would move the clock before the deadline is computed from it, and the
  // deadline would move along.
  auto wait_timer = [&] {
    // The deadline is absolute: once it is set, moving past it must end the call.
    const auto give_up = std::chrono::steady_clock::now() + kTestLimit;
    while (clock.pending_timers() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_GT(clock.pending_timers(), 0u) << "the call set no deadline";
  };

  standin_->update_script([](standin::Script& s) { s.tls = standin::TlsMode::Stall; });
  // launch gives back a future, so the test can move the clock while the call is still waiting.
  auto stalled = launch(api::call(slot, "GET", standin_->base_url(), "/v1/ping", std::nullopt, std::nullopt));
  wait_timer();
  // One millisecond short of the limit the call must still be waiting, and the last millisecond
  // must end it. Together the two steps pin the limit exactly. The 50 ms wait is real time, giving
  // a call that ends too early the chance to show it.
  clock.advance(api::kConnectLimit - 1ms);
  EXPECT_EQ(stalled.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(stalled.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_NE(transport_text(stalled.get()).find("timed out"), std::string::npos);

  standin_->update_script([](standin::Script& s) {
    s.tls = standin::TlsMode::Normal;
    s.faults.push_back(standin::DeliveryFault{{"*", "/v1/slow"}, 0, standin::DeliveryMode::Delay, 60s});
  });
  auto slow = launch(api::call(slot, "GET", standin_->base_url(), "/v1/slow", std::nullopt, std::nullopt));
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.path() == "/v1/slow"; }, kTestLimit));
  clock.advance(api::kExchangeLimit - 1ms);
  EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(slow.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_NE(transport_text(slow.get()).find("timed out"), std::string::npos);
}

// A request raced against a caller's deadline and losing it ends at once, in
// whichever bounded step it is (a stalled TLS handshake, an answer that does
// not come): it never waits for its own limits, which here never pass, and
// when it has ended nothing of it waits on its clock any more. On the
// fixture's two workers and on eight, where the step, its watch and the
// caller's race each land on threads of their own.
TEST_F(ApiClient, ARequestThatLosesADeadlineRaceEndsAtOnce) {
  // Eight workers besides the fixture's own runtime, so that the same race also runs with its
  // parts spread over more threads.
  core::runtime::Runtime wide{8, 1};
  struct Case {
    const char* name;
    standin::TlsMode tls;
    const char* path;
  };
  for (core::runtime::Runtime* rt : {&rt_, &wide}) {
    // This clock is never advanced. The client's own limits therefore cannot pass, and only the
    // caller's deadline can end the request.
    core::runtime::ManualClock client_clock;
    api::ClientOptions options;
    options.clock = &client_clock;
    ClientSlot slot(ca_env(), options);
    for (const Case& c : {Case{"stalled handshake", standin::TlsMode::Stall, "/v1/ping"},
                          Case{"delayed answer", standin::TlsMode::Normal, "/v1/slow"}}) {
      const std::string name = std::string(c.name) + (rt == &wide ? ", 8 workers" : ", 2 workers");
      standin_->update_script([&](standin::Script& s) {
        s.tls = c.tls;
        // Assigned, not appended, so the rounds do not pile up copies of the fault.
        s.faults = {standin::DeliveryFault{{"*", "/v1/slow"}, 0, standin::DeliveryMode::Delay, 60s}};
      });
      core::runtime::ManualClock caller_clock;
      auto calling = api::call(slot, "GET", standin_->base_url(), c.path, std::nullopt, std::nullopt);
      auto raced = launch_on(*rt, core::runtime::with_timeout(caller_clock, 1s, std::move(calling)));
      // The request is in its bounded step, and the caller's deadline is set.
      ASSERT_TRUE(wait_for([&] { return client_clock.pending_timers() > 0 && caller_clock.pending_timers() > 0; }))
          << name;
      // Only this case gets as far as a request; with the stalled handshake there is none to wait
      // for.
      if (c.tls == standin::TlsMode::Normal) {
        ASSERT_TRUE(standin_->wait_request([&](const standin::RequestRecord& r) { return r.path() == c.path; }, kTestLimit))
            << name;
      }
      caller_clock.advance(1s);
      ASSERT_EQ(raced.wait_for(kTestLimit), std::future_status::ready) << name << ": the request waited";
      // An empty result means that the deadline won; a transport error from the call itself would
      // be a value here.
      EXPECT_FALSE(raced.get().has_value()) << name;
      // The step's watch ended with it, not a moment later.
      EXPECT_EQ(client_clock.pending_timers(), 0u) << name;
      // A connection dropped in the middle of an exchange must not go back to the idle pool, where
      // the late answer could be taken for the reply to the next request.
      EXPECT_EQ(slot.get().value()->idle_connections(), 0u) << name;
    }
  }
}

TEST_F(ApiClient, ConnectionsAreReusedAndAClosedIdleOneIsReplaced) {
  answer("/v1/ping", 200, "application/json", "{}");
  ClientSlot slot(ca_env());
  // The calls run one after another, so each finds the previous connection idle and all ten share
  // one.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(get(slot, "/v1/ping").ok());
  auto log = standin_->requests();
  ASSERT_EQ(log.size(), 10u);
  for (const auto& r : log) EXPECT_EQ(r.conn, log.front().conn);

  ASSERT_GE(standin_->close_idle_connections(), 1u);
  ASSERT_TRUE(standin_->wait_until([&] { return standin_->counters().connections >= 1; }, kTestLimit));
  // The connection that the client kept has been closed by the server. The call must still
  // succeed, on a new one, without the caller seeing an error.
  auto after = get(slot, "/v1/ping");
  ASSERT_TRUE(after.ok()) << transport_text(after);
  EXPECT_NE(standin_->requests().back().conn, log.front().conn);

  // "Connection: close" is honoured: the next call opens a new connection.
  standin_->update_script([](standin::Script& s) {
    s.faults.push_back(standin::DeliveryFault{{"*", "/v1/ping"}, 1, standin::DeliveryMode::ConnectionClose, 0ms});
  });
  ASSERT_TRUE(get(slot, "/v1/ping").ok());
  // The answer on this connection announced its end, so the next call must not try to use it
  // again.
  const auto closed_conn = standin_->requests().back().conn;
  ASSERT_TRUE(get(slot, "/v1/ping").ok());
  EXPECT_NE(standin_->requests().back().conn, closed_conn);
}

TEST_F(ApiClient, ALargeAnswerFailsWithoutBeingHeld) {
  // The limit covers the whole body, quotes included. The edge body is 8 MiB minus 2 letters plus
  // 2 quotes, exactly 8 MiB, and passes; the big one holds 9 MiB of letters and is refused.
  answer("/v1/big", 200, "application/json", "\"" + std::string(9u << 20, 'a') + "\"");
  answer("/v1/edge", 200, "application/json", "\"" + std::string((8u << 20) - 2, 'a') + "\"");
  ClientSlot slot(ca_env());
  auto edge = get(slot, "/v1/edge");
  EXPECT_TRUE(edge.ok()) << transport_text(edge);
  auto big = get(slot, "/v1/big");
  EXPECT_NE(transport_text(big).find("8 MiB"), std::string::npos) << transport_text(big);
  standin_->update_script([](standin::Script& s) {
    // Chunked delivery has no Content-Length to refuse by, so this checks that the limit also
    // holds for a length that is not announced up front.
    s.faults.push_back(standin::DeliveryFault{{"*", "/v1/big"}, 0, standin::DeliveryMode::Chunked, 0ms});
  });
  EXPECT_NE(transport_text(get(slot, "/v1/big")).find("8 MiB"), std::string::npos);
}

TEST_F(ApiClient, ARequestCarriesOnlyItsOwnHeaders) {
  answer("/v1/echo", 200, "application/json", "{}");
  ClientSlot slot(ca_env());
  // The body is given with spaces and arrives without them, since it is parsed and written out
  // again: {"a":[1,2]} is the 11 bytes of the expected Content-Length.
  auto r = run(api::call(slot, "PATCH", standin_->base_url(), "/v1/echo?x=1", std::string("tok-1"),
                         json::Value::parse(R"({"a": [1, 2]})").value()));
  ASSERT_TRUE(r.ok()) << transport_text(r);
  auto got = standin_->requests().back();
  EXPECT_EQ(got.method, "PATCH");
  EXPECT_EQ(got.target, "/v1/echo?x=1");
  EXPECT_EQ(got.body, R"({"a":[1,2]})");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : got.headers) headers.emplace_back(h.name, h.value);
  // This is the complete list, so a header added by the client or the HTTP library fails the test.
  // Both sides are sorted before comparing, as the order does not matter.
  const std::vector<std::pair<std::string, std::string>> want{
      {"Host", "127.0.0.1:" + std::to_string(standin_->port())},
      {"User-Agent", std::string(api::kUserAgent)},
      {"Authorization", "Bearer tok-1"},
      {"Content-Type", "application/json"},
      {"Content-Length", "11"}};
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(headers), sorted(want));
  EXPECT_TRUE(got.server_name.empty()) << "no SNI for an IP literal";
}

TEST_F(ApiClient, PlainHttpOnlyToThisComputer) {
  struct Case {
    std::string base;
    bool allowed;
  };
  const std::vector<Case> cases{{"http://127.0.0.1:9", true},   {"http://[::1]:9", true},
                                {"http://localhost:9", true},   {"http://127.1.2.3:9", true},
                                {"http://192.0.2.1", false},    {"http://example.test", false},
                                {"http://10.0.0.1:80", false}};
  ClientSlot slot(ca_env());
  for (const auto& c : cases) {
    auto url = api::parse_url(c.base + "/v1/ping");
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(api::is_local_host(url->host), c.allowed) << c.base;
    if (!c.allowed) {
      EXPECT_EQ(transport_text(get(slot, "/v1/ping", c.base)), api::kPlainHttpRefused) << c.base;
    }
  }
  standin::Options plain;
  plain.plain_http = true;
  start_standin(std::move(plain));
  answer("/v1/ping", 200, "application/json", "1");
  auto r = get(slot, "/v1/ping");
  ASSERT_TRUE(r.ok()) << transport_text(r);
  EXPECT_EQ(r.value(), json::Value(1));
  EXPECT_FALSE(standin_->requests().back().tls);
}

// A server base with a query, a fragment or user info would put the path
// into the query (the password then goes to "/?x=1/v1/auth/login") or carry
// a secret: it is refused before anything is sent, and the text never shows
// the user info.
TEST_F(ApiClient, AServerBaseWithQueryFragmentOrUserInfoIsRefusedBeforeSending) {
  const std::string base = standin_->base_url();
  // Host and port without the scheme, so that user info can be put in front of them.
  const std::string authority = base.substr(std::string("https://").size());
  struct Case {
    std::string base;
    std::string shown;  // the URL in the error text
  };
  // Plain joining shows the problem: a base ending in "?x=1" becomes "?x=1/v1/auth/login", with
  // the path inside the query. The expected texts show the joined URL with any user info cut out,
  // whether or not it includes a password.
  const std::vector<Case> cases{
      {base + "?x=1", base + "?x=1/v1/auth/login"},
      {base + "/?x=1", base + "/?x=1/v1/auth/login"},
      {base + "#top", base + "#top/v1/auth/login"},
      {"https://ada:s3cret@" + authority, base + "/v1/auth/login"},
      {"https://ada@" + authority + "/?q", base + "/?q/v1/auth/login"},
  };
  ClientSlot slot(ca_env());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    json::Value body = json::Value::object();
    body.set("email", "ada@x.test");
    body.set("password", "hunter2");
    auto r = run(api::call(slot, "POST", c.base, "/v1/auth/login", std::nullopt, std::move(body)));
    EXPECT_EQ(transport_text(r), std::string(api::kInvalidUrlText) + ": " + c.shown);
    EXPECT_EQ(transport_text(r).find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(standin_->requests().empty()) << "nothing was sent";
  // A base with a path of its own still takes the path after it.
  answer("/prefix/v1/ping", 200, "application/json", "2");
  // The base ends in a slash and the path begins with one, yet a single slash must arrive.
  auto r = get(slot, "/v1/ping", base + "/prefix/");
  ASSERT_TRUE(r.ok()) << transport_text(r);
  EXPECT_EQ(standin_->requests().back().target, "/prefix/v1/ping");
}

TEST(ApiUrl, BaseAndPathMustFormAUrl) {
  struct Case {
    std::string url;
    bool valid;
  };
  // Ports run from 1 to 65535, and a colon with no number after it is refused. The scheme must be
  // http or https in lower case, so "HTTPS" fails. An empty host, a space, user info, a fragment
  // or a bracketed host that is no address also make the URL invalid.
  const std::vector<Case> cases{
      {"https://a.test/v1/me", true},       {"https://a.test:65535/v1", true}, {"https://[::1]:8/v1", true},
      {"https://a.test", true},             {"ftp://a.test/v1", false},        {"https:///v1", false},
      {"https://u@a.test/v1", false},       {"https://a.test:0/v1", false},    {"https://a.test:65536/v1", false},
      {"https://a.test/v1#frag", false},    {"https://a b/v1", false},         {"HTTPS://a.test/v1", false},
      {"https://a.test:/v1", false},        {"https://[zz]/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::parse_url(c.url).has_value(), c.valid) << c.url;
  // All trailing slashes of the base are dropped, not just one.
  EXPECT_EQ(api::join_url("https://a.test///", "/v1/me"), "https://a.test/v1/me");
  // An empty query or fragment is refused as well: a bare "?" or "#" at the end would still
  // swallow the path that is put after it.
  const std::vector<std::pair<std::string, bool>> bases{
      {"https://a.test", true},   {"https://a.test/api", true}, {"http://127.0.0.1:9", true},
      {"https://a.test?x=1", false}, {"https://a.test/?", false}, {"https://a.test#", false},
      {"https://u:p@a.test", false}, {"a.test", false}};
  for (const auto& [b, ok] : bases) EXPECT_EQ(api::is_server_base(b), ok) << b;
  EXPECT_EQ(api::request_url("https://a.test", "/v1/me").value(), "https://a.test/v1/me");
  // The error repeats the URL without its user info, so a password in the base does not end up in
  // a message or a log.
  EXPECT_EQ(api::request_url("https://u:p@a.test", "/v1/me").error(), "not a valid URL: https://a.test/v1/me");
}

}  // namespace
}  // namespace kestrune::app::account::testing
