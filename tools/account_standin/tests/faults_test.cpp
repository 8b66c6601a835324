// Scripted answers and delivery faults on the wire, the shared answer rules
// (404, 405, 400, 413), connection reuse and idle connections closed.

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace kestrune::tools::account_standin::testing {
namespace {

using namespace std::chrono_literals;

class Faults : public StandinTest {
 protected:
  // Returns void because the ASSERT macros of GoogleTest leave the function with a plain return.
  void script(const std::string& lines) {
    auto parsed = parse_script(lines);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    standin->set_script(*parsed);
  }
};

TEST_F(Faults, ScriptedBodies) {
  const std::string token = sign_up("bodies@example.com");
  struct Case {
    std::string line;
    unsigned status;
    std::string content_type;
    // 0 means that the size is not compared; with an empty starts_with as well, the body has to be
    // empty.
    std::size_t size;
    std::string starts_with;
  };
  // The 1 after the path lets each line serve one request, so the next case starts fresh. For the
  // big body, 9u << 20 is 9 * 1048576 = 9437184, the number in its script line; c328fffe is eight
  // hex digits and so four bytes.
  const std::vector<Case> cases = {
      {"answer GET /v1/devices 1 502 html", 502, "text/html; charset=utf-8", 0, "<!DOCTYPE html>"},
      {"answer GET /v1/devices 1 200 empty", 200, "", 0, ""},
      {"answer GET /v1/devices 1 200 hex c328fffe", 200, "application/octet-stream", 4, std::string("\xc3\x28\xff\xfe", 4)},
      {"answer GET /v1/devices 1 200 size 9437184", 200, "text/plain; charset=utf-8", 9u << 20, "xxxx"},
      {"answer GET /v1/devices 1 500 json {\"detail\":5}", 500, "application/json", 0, "{\"detail\":5}"},
  };
  for (const auto& c : cases) {
    script(c.line);
    const auto r = call("GET", "/v1/devices", "", token);
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.header("Content-Type").value_or(""), c.content_type) << c.line;
    if (c.size) {
      EXPECT_EQ(r.body.size(), c.size) << c.line;
    }
    // The prefix check below cannot cover this case: with an empty starts_with it compares two
    // empty strings and passes for any body.
    if (c.size == 0 && c.starts_with.empty()) {
      EXPECT_EQ(r.body, "") << c.line;
    }
    EXPECT_EQ(r.body.substr(0, c.starts_with.size()), c.starts_with) << c.line;
    EXPECT_EQ(last("/v1/devices").status, c.status);
  }
  // Each line answered once; then the real answer again.
  EXPECT_EQ(call("GET", "/v1/devices", "", token).body, "{\"devices\":[]}");
}

TEST_F(Faults, GenericAnswersServePathsTheStandinDoesNotKnow) {
  // A count of 0 sets no limit, so the line serves both rounds of the loop. The star at the end of
  // the path lets the query match too, and a star as the method takes any method.
  script("answer GET /v1/alerts* 0 200 json {\"alerts\":[]}\nanswer * /v1/tunnels 0 204\n");
  for (int i = 0; i < 2; ++i) {
    const auto r = call("GET", "/v1/alerts?after=0&limit=20");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"alerts\":[]}");
  }
  // The log is searched by the path without its query, while target keeps the query as it was
  // sent.
  EXPECT_EQ(last("/v1/alerts").target, "/v1/alerts?after=0&limit=20");
  EXPECT_EQ(call("PUT", "/v1/tunnels", "{}").status, 204u);
  // Another method falls through to the stand-in's own route, which has GET only.
  EXPECT_EQ(call("POST", "/v1/alerts").status, 405u);
  EXPECT_EQ(call("POST", "/v1/no-such-path").status, 404u);
}

TEST_F(Faults, DeliveryFaults) {
  const std::string token = sign_up("delivery@example.com");
  // A body cut in the middle or after the headers, and no answer at all, fail the client.
  for (const std::string mode : {"cut-body", "cut-headers", "close"}) {
    script("fault GET /v1/devices 1 " + mode);
    // Asks the client directly because here a failed exchange is the expected result, and its
    // error has to be seen.
    auto r = client().request("GET", "/v1/devices", {}, {{"Authorization", "Bearer " + token}});
    EXPECT_FALSE(r.ok()) << mode;
    // The log holds the status that was sent. Both cut modes had already sent 200 before they
    // broke off; "close" sent nothing and is logged as 0.
    EXPECT_EQ(last("/v1/devices").status, mode == "close" ? 0u : 200u) << mode;
  }

  // Chunked, and "Connection: close" that ends the connection after the answer.
  script("fault GET /v1/devices 1 chunked");
  auto chunked = call("GET", "/v1/devices", "", token);
  EXPECT_TRUE(chunked.chunked);
  EXPECT_EQ(chunked.header("Transfer-Encoding"), std::optional<std::string>("chunked"));
  // The client joins the chunks, so the body reads the same as without the fault.
  EXPECT_EQ(chunked.body, "{\"devices\":[]}");

  script("fault GET /v1/devices 1 connection-close");
  const auto closing = call("GET", "/v1/devices", "", token);
  EXPECT_EQ(closing.status, 200u);
  EXPECT_EQ(closing.header("Connection"), std::optional<std::string>("close"));
  // The client has to give the connection up as well, and not keep it for the next request.
  EXPECT_FALSE(client().connected());
}

TEST_F(Faults, LateAnswer) {
  // The count is 2 so that both requests below meet the delay of 1500 ms: the first gives up after
  // 200 ms, the second waits it out.
  script("fault GET /v1/proof/challenge 2 delay 1500");
  ClientOptions impatient = client_options();
  impatient.limit = 200ms;
  // A client of its own, so that the broken-off request does not disturb the connection that call
  // uses.
  HttpClient quick(impatient);
  EXPECT_FALSE(quick.request("GET", "/v1/proof/challenge").ok());
  const auto patient = call("GET", "/v1/proof/challenge");
  EXPECT_EQ(patient.status, 200u);
  EXPECT_FALSE(text_at(parse(patient.body), "challenge").empty());
}

TEST_F(Faults, ConnectionsAreReusedAndIdleOnesClosed) {
  call("GET", "/v1/proof/challenge");
  call("GET", "/v1/proof/challenge");
  auto log = standin->requests();
  ASSERT_EQ(log.size(), 2u);
  // Equal connection numbers show that the second request went over the connection of the first.
  EXPECT_EQ(log[0].conn, log[1].conn);
  EXPECT_TRUE(log[0].tls);

  // Returns how many connections were closed: the one that both requests shared.
  EXPECT_EQ(standin->close_idle_connections(), 1u);
  // Waits until the client has seen the close; otherwise the next request could go out on a
  // connection that is about to end.
  EXPECT_TRUE(client().closed_by_server(kWait));
  call("GET", "/v1/proof/challenge");
  log = standin->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[2].conn, log[1].conn);
}

TEST_F(Faults, SharedAnswerRules) {
  const std::string token = sign_up("rules@example.com");
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string detail;
  };
  // The rows tell apart what looks alike: an unknown path is 404, a known path with the wrong
  // method 405. Text after a complete object spoils the whole body, and a missing member has
  // another detail than one of the wrong type.
  const std::vector<Case> cases = {
      {"GET", "/v1/nowhere", "", 404, std::string(kNotFoundText)},
      {"GET", "/v2/devices", "", 404, std::string(kNotFoundText)},
      {"DELETE", "/v1/devices", "", 405, std::string(kMethodNotAllowedText)},
      {"GET", "/v1/auth/login", "", 405, std::string(kMethodNotAllowedText)},
      {"POST", "/v1/auth/login", "email=a&password=b", 400, std::string(kNotJsonObjectText)},
      {"POST", "/v1/auth/login", "{\"email\":\"a\",\"password\":\"b\"} x", 400, std::string(kNotJsonObjectText)},
      {"POST", "/v1/auth/login", "[]", 400, std::string(kNotJsonObjectText)},
      {"POST", "/v1/auth/login", "{\"email\":1,\"password\":\"b\"}", 400, "\"email\" must be a string."},
      {"POST", "/v1/auth/signup", "{\"password\":\"b\"}", 400, "\"email\" is required."},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target, c.body, token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(text_at(parse(r.body), "detail"), c.detail) << c.method << " " << c.target << " " << c.body;
  }

  // A body above 1 MiB is refused before it is read.
  const std::string big(std::size_t{1} << 20 | 1, ' ');
  const auto r = call("POST", "/v1/auth/login", big);
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(text_at(parse(r.body), "detail"), kBodyTooLargeText);
  EXPECT_EQ(last("/v1/auth/login").status, 413u);
  // Exactly 1 MiB is read (and is no JSON object).
  EXPECT_EQ(call("POST", "/v1/auth/login", std::string(std::size_t{1} << 20, ' ')).status, 400u);
}

}  // namespace
}  // namespace kestrune::tools::account_standin::testing
