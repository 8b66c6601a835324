/*
 * Exercises the UPnP port-mapping client from its pure parsers up to a full mapping, with no real
 * router. The steps follow the path data takes in use: an SSDP answer yields a description URL,
 * the description yields a WAN service, and SOAP calls to that service's control URL open and
 * close the mapping. Parsers and text builders are checked with tables, where "none" stands for a
 * refused input. Coroutines run through upnp_test_run against loopback fakes, which answer from a
 * lambda or a script and record the requests for the checks afterwards. What such a lambda
 * captures by reference has to be declared before its server, so that it outlives it.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "kestrune-core/portmap/upnp.hpp"
#include "portmap/support/fake_router.hpp"

namespace kestrune::core::portmap::upnp {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeUdpServer;
using testing::HttpAnswer;
using testing::fake_http_answer;
using SteadyClock = std::chrono::steady_clock;

// Runs a task on the shared runtime executor and blocks the calling thread until its result is
// there. An exception thrown in the task comes out of get() and fails the test. It must not be
// called from a thread the task itself needs, as get() would then wait for work that cannot run.
template <class T>
T upnp_test_run(runtime::Task<T> task) {
  // The optional gives co_spawn a result type that can be default constructed even where T cannot.
  // It is a plain lambda without captures, so the coroutine frame depends on nothing but its own
  // parameter, which it owns.
  auto boxed = [](runtime::Task<T> t) -> runtime::Task<std::optional<T>> {
    T v = co_await std::move(t);
    co_return std::optional<T>(std::move(v));
  };
  // The outer star unwraps the optional, which boxed fills whenever the task returns normally, so
  // it is not empty here.
  return *boost::asio::co_spawn(runtime::executor(), boxed(std::move(task)), boost::asio::use_future).get();
}

// Flattens a parsed URL to one comparable string. The port is written even when the input left it
// out, so a default of 80 shows up in the expected text, and the path brings its own leading
// slash.
std::string upnp_test_url(const std::optional<HttpUrl>& u) {
  if (!u) return "none";
  return fmt::format("{}.{}.{}.{}:{}{}", u->ip[0], u->ip[1], u->ip[2], u->ip[3], u->port, u->path);
}

TEST(UpnpSsdpTest, AnswerTable) {
  // The sender's port is 1900 throughout; what the table varies is the address, because the parser
  // compares it with the address in the location.
  const auto from = [](Ipv4 ip) { return SocketAddress::v4(ip, 1900); };
  struct Case {
    const char* name;
    std::string answer;
    SocketAddress sender;
    std::string want;
  };
  // The field name is upper case here and lower or mixed case in other rows, which pins the lookup
  // as case-insensitive.
  const std::string ok = "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n";
  const std::vector<Case> cases = {
      {"private sender, own address", ok, from({192, 168, 1, 1}), "192.168.1.1:5000/rootDesc.xml"},
      {"public sender", ok, from({203, 0, 113, 5}), "none"},
      {"location on another address", ok, from({192, 168, 1, 2}), "none"},
      {"lower-case field name", "HTTP/1.1 200 OK\r\nlocation: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       from({192, 168, 1, 1}), "192.168.1.1:5000/rootDesc.xml"},
      {"second location line never looked at",
       "HTTP/1.1 200 OK\r\nLocation: http://10.9.9.9/a.xml\r\nLOCATION: http://192.168.1.1:5000/b.xml\r\n\r\n",
       from({192, 168, 1, 1}), "none"},
      {"LF only, blanks around the url", "HTTP/1.1 200 OK\nLOCATION:   http://10.0.0.1/d.xml  \n\n",
       from({10, 0, 0, 1}), "10.0.0.1:80/d.xml"},
      {"172.16/12 edges", "LOCATION: http://172.31.0.1/x\r\n", from({172, 31, 0, 1}), "172.31.0.1:80/x"},
      {"172.32 is public", "LOCATION: http://172.32.0.1/x\r\n", from({172, 32, 0, 1}), "none"},
      {"loopback sender", "LOCATION: http://127.0.0.1:9/x\r\n", from({127, 0, 0, 1}), "127.0.0.1:9/x"},
      {"IPv6 sender", "LOCATION: http://10.0.0.1/x\r\n", SocketAddress::loopback_v6(1900), "none"},
      {"host name location", "LOCATION: http://router.lan/x\r\n", from({10, 0, 0, 1}), "none"},
      {"no location", "HTTP/1.1 200 OK\r\nSERVER: x\r\n\r\n", from({10, 0, 0, 1}), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upnp_test_url(parse_ssdp_answer(c.answer, c.sender)), c.want);
  }
}

TEST(UpnpUrlTest, ParseTable) {
  // Blanks around the URL and a plus sign before the port are accepted, a missing port becomes 80
  // and a missing path becomes "/". A colon with no digits after it is refused and does not fall
  // back to 80, and 65536 is refused as one more than 16 bits hold. The scheme is compared
  // case-sensitively, and hosts other than dotted IPv4 with four parts give no URL, so no name
  // lookup is needed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://192.168.1.1", "192.168.1.1:80/"},
      {"http://192.168.1.1:5000/rootDesc.xml?x=1", "192.168.1.1:5000/rootDesc.xml?x=1"},
      {"  http://10.0.0.1:+80/a  ", "10.0.0.1:80/a"},
      {"http://router.lan:5000/", "none"},
      {"https://192.168.1.1/", "none"},
      {"HTTP://192.168.1.1/", "none"},
      {"http://192.168.1.1:/x", "none"},
      {"http://192.168.1.1:65536/x", "none"},
      {"http://192.168.1.256/x", "none"},
      {"http://192.168.1/x", "none"},
      {"http://[::1]:80/x", "none"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(upnp_test_url(parse_http_url(in)), want);
  }
}

TEST(UpnpSsdpTest, SearchSendsThreeTargetsAndDropsDuplicates) {
  // The same answer to each of the three targets, and one from a stranger's location.
  FakeUdpServer responder([](const std::string&, std::size_t) {
    return std::vector<std::string>{"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n",
                                    "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.2:5000/other.xml\r\n\r\n"};
  });
  const auto start = SteadyClock::now();
  const auto found = upnp_test_run(search(SocketAddress::loopback_v4(responder.port())));
  const auto took = SteadyClock::now() - start;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(upnp_test_url(found[0]), "127.0.0.1:5000/rootDesc.xml");
  // The search keeps listening for about a second and a half even though answers arrive at once,
  // since further routers may still reply. The lower bound leaves 50 ms for timer rounding, the
  // upper one leaves room for a busy machine.
  EXPECT_GE(took, 1450ms);
  EXPECT_LT(took, 2200ms);
  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The whole datagram is compared, so field order, the quotes around ssdp:discover and the
    // closing blank line are fixed, and so is the order of kSearchTargets.
    EXPECT_EQ(reqs[i].bytes, "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
                                 std::string(kSearchTargets[i]) + "\r\n\r\n");
    EXPECT_EQ(reqs[i].from_port, reqs[0].from_port);  // one socket
  }
}

TEST(UpnpSsdpTest, AnswerBeyondTheBufferIsCut) {
  // The location line starts past byte 2048: the datagram is read cut short.
  FakeUdpServer responder([](const std::string&, std::size_t) {
    // The status line takes 17 bytes, the padding field 7 + 2100 + 2, so the location line begins
    // after 2126 bytes. UDP discards what does not fit the read, so the location is lost for good
    // and the search comes back empty.
    return std::vector<std::string>{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2100, 'p') +
                                    "\r\nLOCATION: http://127.0.0.1:5000/d.xml\r\n\r\n"};
  });
  EXPECT_TRUE(upnp_test_run(search(SocketAddress::loopback_v4(responder.port()))).empty());
}

TEST(UpnpSsdpTest, NoAnswerIsNoRouterWithoutAnyConnection) {
  FakeHttpServer router([](const std::string&, std::size_t) { return HttpAnswer{fake_http_answer(200, "")}; });
  // Answers whose location is on the router's port but another address: all dropped.
  const std::string wrong = "LOCATION: http://127.0.0.9:" + std::to_string(router.port()) + "/d.xml\r\n\r\n";
  // The lambda reads wrong by reference on the responder's side, so that string has to stay
  // declared ahead of the responder.
  FakeUdpServer responder([&](const std::string&, std::size_t) { return std::vector<std::string>{wrong}; });
  const auto r = upnp_test_run(map_port(SocketAddress::loopback_v4(responder.port()), {127, 0, 0, 1}, 21116, 3600));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "no UPnP router");
  // The fake router does listen on the advertised port, so a count of zero shows that the
  // mismatched location was rejected before a connection was tried, not that a connection failed.
  EXPECT_EQ(router.connections(), 0u);
}

TEST(UpnpHttpTest, ParseResponseTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "<status> <body>" or "none"
  };
  // Only the chunked coding is undone: "gzip, chunked" yields the bytes as they came. Sizes are
  // hexadecimal, so A means ten bytes, and a 1 with sixteen zeros is 2^64, one more than 64 bits
  // hold. In the row with size 9 the chunk swallows "Wiki", a line end, the 0 and another line
  // end, exactly nine bytes, which leaves no zero chunk to end the body. Invalid UTF-8 is fatal in
  // the head, while in the body the byte 0xFF becomes U+FFFD, written EF BF BD.
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", "200 body"},
      {"no reason phrase", "HTTP/1.0 404\r\n\r\n", "404 "},
      {"chunked Wiki", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", "200 Wiki"},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
       "200 hello"},
      {"upper-case hex, trailer ignored",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", "200 0123456789"},
      {"gzip and chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "200 ab"},
      {"a name merely ending in transfer-encoding",
       "HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "200 2\r\nab\r\n0\r\n\r\n"},
      {"body ends before the zero chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", "none"},
      {"chunk longer than the body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nWiki\r\n0\r\n\r\n",
       "none"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nWiki\r\n0\r\n\r\n", "none"},
      {"overflowing chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx\r\n0\r\n\r\n", "none"},
      {"no blank line", "HTTP/1.1 200 OK\r\nA: b\r\n", "none"},
      {"status not a number", "HTTP/1.1 OK\r\n\r\n", "none"},
      {"status above 16 bits", "HTTP/1.1 70000 OK\r\n\r\n", "none"},
      {"empty status line", "\r\n\r\n", "none"},
      {"head not UTF-8", "HTTP/1.1 200 OK\r\nA: \xff\r\n\r\nx", "none"},
      {"body not UTF-8 is replaced", "HTTP/1.1 200 OK\r\n\r\na\xffz", "200 a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_response(c.bytes);
    // A refused answer and one with an empty body stay distinct: the first gives "none", the
    // second the status followed by a single space, as in "404 ".
    EXPECT_EQ(r ? std::to_string(r->status) + " " + r->body : std::string("none"), c.want);
  }
}

TEST(UpnpXmlTest, FindTextsTable) {
  struct Case {
    const char* name;
    std::string xml;
    std::string wanted;
    std::vector<std::string> want;
  };
  // A start tag matches on its local name, but its text runs to the first end tag that repeats the
  // full name as written, with no counting of depth. In <a><a>x</a></a> both start tags therefore
  // pair with the first </a>, giving "<a>x" and "x". For <p:b> the inner </b> is not an end, so it
  // stays in the text. An empty-element tag gives no match at all, not an empty text.
  const std::vector<Case> cases = {
      {"prefixed name by local name", "<r><m:NewExternalIPAddress>1.2.3.4</m:NewExternalIPAddress></r>",
       "NewExternalIPAddress", {"1.2.3.4"}},
      {"empty-element tag not found", "<root><URLBase/></root>", "URLBase", {}},
      {"nested matches both found", "<a><a>x</a></a>", "a", {"<a>x", "x"}},
      {"attributes, comment and declaration skipped",
       "<?xml version=\"1.0\"?><!-- <b>no</b> --><b k=\"v\">yes</b>", "b", {"yes"}},
      {"case-sensitive", "<B>x</B>", "b", {}},
      {"no end tag", "<b>x", "b", {}},
      {"end tag with the full name", "<p:b>x</b></p:b>", "b", {"x</b>"}},
      {"document order", "<b>1</b><c><b>2</b></c>", "b", {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = find_texts(c.xml, c.wanted);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want);
  }
  // Just the three characters &, < and > are replaced, which is enough for element text; quotes
  // pass unchanged, so the result does not suit an attribute value. Escaping is not idempotent:
  // "&lt;" becomes "&amp;lt;", so a value must be escaped once.
  EXPECT_EQ(xml_escape("a<b&c>"), "a&lt;b&amp;c&gt;");
  EXPECT_EQ(xml_escape("say \"it's\""), "say \"it's\"");
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
}

// Both values go in unescaped, which lets the table pass blanks and line ends through to the code
// under test.
std::string upnp_test_service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

TEST(UpnpDescriptionTest, ServiceChoiceTable) {
  // The directory of this path, /desc/, is the base for relative control URLs, and port 5000 is
  // the one a control URL has to keep.
  const HttpUrl location{"/desc/root.xml", {192, 168, 1, 1}, 5000};
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ppp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  struct Case {
    const char* name;
    std::string description;
    std::string want;  // "<control> <type>" or "none"
  };
  const std::vector<Case> cases = {
      {"relative control URL", upnp_test_service(ip1, "ctl/IPConn"), "192.168.1.1:5000/desc/ctl/IPConn " + ip1},
      {"absolute path", upnp_test_service(ip1, "/ctl/IPConn"), "192.168.1.1:5000/ctl/IPConn " + ip1},
      {"empty control URL", upnp_test_service(ip1, ""), "192.168.1.1:5000/desc/ " + ip1},
      {"blanks trimmed", upnp_test_service(" " + ip1 + "\n", " /c "), "192.168.1.1:5000/c " + ip1},
      {"absolute URL on another port skipped",
       upnp_test_service(ip1, "http://192.168.1.1:6000/ctl") + upnp_test_service(ip1, "http://192.168.1.1:5000/ok"),
       "192.168.1.1:5000/ok " + ip1},
      {"WANPPP listed first, WANIP chosen",
       upnp_test_service(ppp1, "/ppp") + upnp_test_service(ip1, "/ip"), "192.168.1.1:5000/ip " + ip1},
      {"WANPPP alone", upnp_test_service(ppp1, "/ppp"), "192.168.1.1:5000/ppp " + ppp1},
      {"URLBase on port 80 keeps the location",
       "<URLBase>http://192.168.1.1/base/</URLBase>" + upnp_test_service(ip1, "c"), "192.168.1.1:5000/desc/c " + ip1},
      {"URLBase on the location's address and port",
       "<URLBase>http://192.168.1.1:5000/base/x</URLBase>" + upnp_test_service(ip1, "c"),
       "192.168.1.1:5000/base/c " + ip1},
      {"empty-element URLBase", "<URLBase/>" + upnp_test_service(ip1, "c"), "192.168.1.1:5000/desc/c " + ip1},
      {"no WAN service", upnp_test_service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3"), "none"},
      {"no control URL", "<service><serviceType>" + ip1 + "</serviceType></service>", "none"},
      {"prefixed elements",
       "<d:service><d:serviceType>" + ip1 + "</d:serviceType><d:controlURL>/p</d:controlURL></d:service>",
       "192.168.1.1:5000/p " + ip1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = find_wan_service("<root>" + c.description + "</root>", location);
    EXPECT_EQ(s ? upnp_test_url(s->control) + " " + s->service_type : std::string("none"), c.want);
  }
}

TEST(UpnpSoapTest, EnvelopeExactText) {
  // Values are escaped and arguments keep the order given. An empty value is written as a start
  // and end tag pair, <B></B>, not as <B/>, and the service type becomes the namespace of the
  // action element.
  EXPECT_EQ(soap_envelope("urn:x:service:WANIPConnection:1", "AddPortMapping", {{"A", "1<2"}, {"B", ""}}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
            "xmlns:u=\"urn:x:service:WANIPConnection:1\"><A>1&lt;2</A><B></B></u:AddPortMapping></s:Body></s:Envelope>");
  EXPECT_EQ(soap_envelope("t", "GetExternalIPAddress", {}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
            "xmlns:u=\"t\"></u:GetExternalIPAddress></s:Body></s:Envelope>");
}

HttpUrl upnp_test_local(std::uint16_t port, std::string path) { return HttpUrl{std::move(path), {127, 0, 0, 1}, port}; }

TEST(UpnpHttpTest, GoldenRequestBytes) {
  FakeHttpServer server([](const std::string&, std::size_t) { return HttpAnswer{fake_http_answer(200, "ok")}; });
  const auto got = upnp_test_run(http_request(upnp_test_local(server.port(), "/rootDesc.xml"), "GET", {}, {}));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(got.value().body, "ok");
  const WanService svc{upnp_test_local(server.port(), "/ctl"), "urn:schemas-upnp-org:service:WANIPConnection:1"};
  // The body "ok" holds no SOAP element, yet the call succeeds, because here it is the status 200
  // that counts.
  const auto posted = upnp_test_run(soap_call(svc, "DeletePortMapping", {{"NewExternalPort", "41641"}}));
  ASSERT_TRUE(posted.ok());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // Content-Length is sent even for a GET without a body, and Connection: close matters because
  // the end of the answer is taken from the connection closing.
  EXPECT_EQ(reqs[0].bytes, "GET /rootDesc.xml HTTP/1.1\r\n" + host +
                               "Connection: close\r\nUser-Agent: Kestrune UPnP/1.1\r\nContent-Length: 0\r\n\r\n");
  // Built with the same function the call uses, as its text is pinned by EnvelopeExactText; what
  // this test adds is the header block and the byte count.
  const std::string body = soap_envelope(svc.service_type, "DeletePortMapping", {{"NewExternalPort", "41641"}});
  EXPECT_EQ(reqs[1].bytes, "POST /ctl HTTP/1.1\r\n" + host +
                               "Connection: close\r\nUser-Agent: Kestrune UPnP/1.1\r\nContent-Length: " +
                               std::to_string(body.size()) +
                               "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                               "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\"\r\n\r\n" +
                               body);
  // Port 80 is written too.
  EXPECT_EQ(http_request_bytes(HttpUrl{"/", {192, 168, 1, 1}, 80}, "GET", {}, {}).substr(0, 42),
            "GET / HTTP/1.1\r\nHost: 192.168.1.1:80\r\nConn");
}

TEST(UpnpHttpTest, LimitsTable) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string want;  // "ok" or the error text
  };
  // The limit covers head and body together. The head is 19 bytes, so a body of 262125 bytes
  // reaches 262144 exactly and passes, and one more byte fails. Content-Length 2 with six bytes
  // sent still gives "ok 6". An empty answer, a missing blank line and a cut-off chunk share one
  // error text, so callers cannot tell them apart.
  const std::vector<Case> cases = {
      {"exactly 262144 bytes", {head + std::string(kHttpMaxAnswer - head.size(), 'x')},
       "ok " + std::to_string(kHttpMaxAnswer - head.size())},
      {"262145 bytes", {head + std::string(kHttpMaxAnswer + 1 - head.size(), 'x')}, "the answer is too large"},
      {"Content-Length not used: the answer ends with the connection",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef"}, "ok 6"},
      {"closed without an answer", {"", 0ms, true}, "a bad HTTP answer"},
      {"no blank line", {"HTTP/1.1 200 OK\r\n"}, "a bad HTTP answer"},
      {"broken chunked coding", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi"}, "a bad HTTP answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per row keeps connections apart; c is borrowed from cases, which outlives the
    // loop body.
    FakeHttpServer server([&](const std::string&, std::size_t) { return c.answer; });
    const auto r = upnp_test_run(http_request(upnp_test_local(server.port(), "/"), "GET", {}, {}));
    EXPECT_EQ(r.ok() ? "ok " + std::to_string(r.value().body.size()) : r.error(), c.want);
  }
}

TEST(UpnpHttpTest, StallingRouterEndsAtThreeSeconds) {
  // The delay of 4000 ms lies above the upper bound of 3700 ms checked below, so a client that
  // simply waited for the late answer would fail on time as well as on the result.
  FakeHttpServer server([](const std::string&, std::size_t) { return HttpAnswer{fake_http_answer(200, "late"), 4000ms}; });
  const auto start = SteadyClock::now();
  const auto r = upnp_test_run(http_request(upnp_test_local(server.port(), "/"), "GET", {}, {}));
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the router did not answer");
  EXPECT_GE(took, 2950ms);
  EXPECT_LT(took, 3700ms);
}

TEST(UpnpHttpTest, RefusedConnectionGivesTheSystemText) {
  // The server in the braces below exists just to obtain a port number. It is destroyed before the
  // request starts, so nothing listens there and the connect is refused at once instead of running
  // into the time limit.
  std::uint16_t port = 0;
  { FakeHttpServer gone([](const std::string&, std::size_t) { return HttpAnswer{}; }); port = gone.port(); }
  const auto r = upnp_test_run(http_request(upnp_test_local(port, "/"), "GET", {}, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection refused");
}

// The scripted control endpoint and what each AddPortMapping asked for.
struct UpnpTestSoap {
  testing::FakeSoapEndpoint endpoint;
  WanService service() const {
    return {upnp_test_local(endpoint.port(), "/ctl"), "urn:schemas-upnp-org:service:WANIPConnection:1"};
  }
  // The NewExternalPort and NewLeaseDuration of each AddPortMapping, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : endpoint.requests()) {
      // The # comes from the SOAPAction header, where it joins service type and action, so
      // requests for the external address are skipped.
      if (r.bytes.find("#AddPortMapping") == std::string::npos) continue;
      // at(0) below throws if the element is missing, which fails the test instead of reading past
      // an empty list.
      const auto port = find_texts(r.bytes, "NewExternalPort");
      const auto lease = find_texts(r.bytes, "NewLeaseDuration");
      out.push_back(std::string(port.at(0)) + "/" + std::string(lease.at(0)));
    }
    return out;
  }
};

// The code goes in as given, so rows can use " 501 " or "x" to test how the client reads it. The
// status is 500, which is also what the client reports when the code is not a number.
HttpAnswer upnp_test_fault(const std::string& code) {
  return HttpAnswer{fake_http_answer(
      500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + code +
               "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>")};
}

// Error 718 moves on to another port, with at most three random ones after the first: 21116,
// 30001, 30002, 30003, then the error is returned. Error 725 repeats the same port with lease 0,
// and the result then carries lease 0; if the lease was 0 already, there is nothing left to change
// and the error is final. Other codes end the attempt at once.
TEST(UpnpAddMappingTest, CandidatesAndFaultsTable) {
  const HttpAnswer ok{fake_http_answer(200, "<s:Envelope/>")};
  struct Case {
    const char* name;
    std::vector<HttpAnswer> adds;
    std::uint32_t lease;
    // When set, it replaces the internal port as first candidate: with 41641 preferred, the
    // requests ask for 41641 and then 30001, and 21116 is not asked for.
    std::optional<std::uint16_t> preferred;
    std::string want;                 // "<external> <lease>" or the error text
    std::vector<std::string> asked;   // port/lease of each AddPortMapping
  };
  // The random candidates, fixed for the table: 30001, 30002, 30003.
  const std::vector<Case> cases = {
      {"first candidate is the internal port", {ok}, 3600, std::nullopt, "198.51.100.9:21116 3600", {"21116/3600"}},
      {"718 then success", {upnp_test_fault("718"), ok}, 3600, std::nullopt, "198.51.100.9:30001 3600",
       {"21116/3600", "30001/3600"}},
      {"renewal asks the held port first, then a random one", {upnp_test_fault("718"), ok}, 3600, 41641,
       "198.51.100.9:30001 3600", {"41641/3600", "30001/3600"}},
      {"725 repeats the port with lease 0", {upnp_test_fault("725"), ok}, 3600, std::nullopt, "198.51.100.9:21116 0",
       {"21116/3600", "21116/0"}},
      {"725 at lease 0 ends it", {upnp_test_fault("725")}, 0, std::nullopt, "UPnP error 725", {"21116/0"}},
      {"718 on every candidate", {upnp_test_fault("718"), upnp_test_fault("718"), upnp_test_fault("718"), upnp_test_fault("718")},
       3600, std::nullopt, "UPnP error 718", {"21116/3600", "30001/3600", "30002/3600", "30003/3600"}},
      {"a code among blanks", {upnp_test_fault(" 501 ")}, 3600, std::nullopt, "UPnP error 501", {"21116/3600"}},
      {"a non-numeric code", {upnp_test_fault("x")}, 3600, std::nullopt, "AddPortMapping: HTTP 500", {"21116/3600"}},
      {"no code at all", {HttpAnswer{fake_http_answer(403, "")}}, 3600, std::nullopt, "AddPortMapping: HTTP 403",
       {"21116/3600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpnpTestSoap soap;
    soap.endpoint.script(c.adds);
    // The generator increments before returning, so the first draw is 30001. Starting afresh per
    // row also shows that no number is drawn ahead of need: after a held port is refused, the next
    // request still asks for 30001.
    std::uint16_t n = 30000;
    const auto r = upnp_test_run(add_mapping(soap.service(), SocketAddress::v4({192, 168, 1, 20}, 21116), c.lease,
                                             c.preferred, [&n] { return ++n; }));
    EXPECT_EQ(r.ok() ? r.value().external.to_string() + " " + std::to_string(r.value().lease) : r.error().text(), c.want);
    EXPECT_EQ(soap.asked(), c.asked);
  }
}

TEST(UpnpAddMappingTest, RandomCandidatesInRangeAndArguments) {
  UpnpTestSoap soap;
  // The refusal of the internal port forces a draw from the built-in generator, as no generator is
  // passed in this test.
  soap.endpoint.script({upnp_test_fault("718"), HttpAnswer{fake_http_answer(200, "")}});
  const auto r = upnp_test_run(add_mapping(soap.service(), SocketAddress::v4({192, 168, 1, 20}, 21116), 3600, std::nullopt));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_GE(r.value().external.port, 20000);
  EXPECT_LE(r.value().external.port, 59999);
  const auto reqs = soap.endpoint.requests();
  // Two of the three are the refused and the accepted AddPortMapping. The refused one is at index
  // 1, so the external address is asked for before a mapping is requested.
  ASSERT_EQ(reqs.size(), 3u);
  // Adding 4 steps over the blank line that separates the head from the body.
  const auto body = reqs[1].bytes.substr(reqs[1].bytes.find("\r\n\r\n") + 4);
  EXPECT_NE(body.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>21116</NewExternalPort><NewProtocol>UDP"
                      "</NewProtocol><NewInternalPort>21116</NewInternalPort><NewInternalClient>192.168.1.20"
                      "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Kestrune"
                      "</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration>"),
            std::string::npos)
      << body;
}

TEST(UpnpAddMappingTest, ExternalAddressTable) {
  // The mapping itself is accepted in these rows, so the address alone decides. An empty text, a
  // host name and a missing element lead to the same error; line ends around a valid address are
  // trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<NewExternalIPAddress></NewExternalIPAddress>", "no external address"},
      {"<NewExternalIPAddress>router.example</NewExternalIPAddress>", "no external address"},
      {"", "no external address"},
      {"<NewExternalIPAddress>\n11.0.0.1\n</NewExternalIPAddress>", "11.0.0.1:21116"},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(answer);
    UpnpTestSoap soap;
    soap.endpoint.set_external(answer);
    soap.endpoint.script({HttpAnswer{fake_http_answer(200, "")}});
    const auto r = upnp_test_run(add_mapping(soap.service(), SocketAddress::v4({10, 0, 0, 2}, 21116), 3600, std::nullopt));
    EXPECT_EQ(r.ok() ? r.value().external.to_string() : r.error().text(), want);
  }
}

TEST(UpnpMapPortTest, SearchDescriptionAndMappingThroughTheFakes) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  FakeHttpServer router([&](const std::string& req, std::size_t) {
    // The space after the path keeps the match to exactly this path. The first location,
    // /missing.xml, falls through to the last return and gets status 200 with an empty body, so it
    // is passed over for lack of a service, not for its status.
    if (req.starts_with("GET /rootDesc.xml ")) {
      // Chunked, as some routers send it.
      const std::string desc = "<root><device>" + upnp_test_service(ip1, "/ctl/IPConn") + "</device></root>";
      return HttpAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", desc.size()) +
                        desc + "\r\n0\r\n\r\n"};
    }
    if (req.find("#GetExternalIPAddress") != std::string::npos) {
      return HttpAnswer{fake_http_answer(200, "<NewExternalIPAddress>11.0.0.1</NewExternalIPAddress>")};
    }
    return HttpAnswer{fake_http_answer(200, "")};
  });
  // The first location describes no WAN service; the second one does.
  FakeUdpServer responder([&](const std::string&, std::size_t) {
    return std::vector<std::string>{"LOCATION: http://127.0.0.1:" + std::to_string(router.port()) + "/missing.xml\r\n",
                                    "LOCATION: http://127.0.0.1:" + std::to_string(router.port()) + "/rootDesc.xml\r\n"};
  });
  const auto r = upnp_test_run(map_port(SocketAddress::loopback_v4(responder.port()), {127, 0, 0, 1}, 21116, 3600));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().external.to_string(), "11.0.0.1:21116");
  EXPECT_EQ(r.value().lease, 3600u);
  EXPECT_EQ(r.value().service.control.path, "/ctl/IPConn");
  EXPECT_EQ(r.value().service.service_type, ip1);
  // The service kept in the mapping result is all that deletion needs besides the port, so no
  // second search or description fetch takes place.
  const auto del = upnp_test_run(delete_mapping(r.value().service, 21116));
  EXPECT_TRUE(del.ok());
  const auto reqs = router.requests();
  // Two descriptions, the external address, the added mapping and its deletion make five. The
  // checks below index from both ends, so this has to be an ASSERT.
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_TRUE(reqs[0].bytes.starts_with("GET /missing.xml "));
  EXPECT_TRUE(reqs[1].bytes.starts_with("GET /rootDesc.xml "));
  EXPECT_NE(reqs.back().bytes.find("<NewExternalPort>21116</NewExternalPort><NewProtocol>UDP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos);
}

TEST(UpnpMapPortTest, DescriptionStatusAndLastError) {
  FakeHttpServer router([](const std::string&, std::size_t) { return HttpAnswer{fake_http_answer(404, "")}; });
  FakeUdpServer responder([&](const std::string&, std::size_t) {
    return std::vector<std::string>{"LOCATION: http://127.0.0.1:" + std::to_string(router.port()) + "/d.xml\r\n"};
  });
  const auto r = upnp_test_run(map_port(SocketAddress::loopback_v4(responder.port()), {127, 0, 0, 1}, 21116, 3600));
  ASSERT_FALSE(r.ok());
  // Differs from "no UPnP router": a location was accepted and fetched, and the error of that last
  // attempt is what the caller gets.
  EXPECT_EQ(r.error().text(), "description: HTTP 404");
}

// The description a LAN device could serve to make a copying scanner blow
// up: start tags to the 256 KiB limit and one end tag, or nested prefixed
// elements closed at the end.
std::string upnp_test_hostile(bool nested) {
  std::string d;
  // A start tag has 9 bytes and the end tag 10, so the loop stops after 29125 start tags, 262125
  // bytes, and the end tag brings the total to 262135. All of those start tags can pair with that
  // one end tag; copying the text of each would take about 3.8 GB.
  if (!nested) {
    while (d.size() + 9 + 10 < kHttpMaxAnswer) d += "<service>";
    d += "</service>";
  } else {
    std::size_t depth = 0;
    while (d.size() + 2 * 14 < kHttpMaxAnswer) {
      d += "<a:service>";
      ++depth;
      // Start and end tag together take 23 bytes per level, and the 24 keeps room for one more
      // pair. The loop breaks at depth 11397, which gives 23 * 11397 = 262131 bytes, still within
      // the limit.
      if (d.size() + depth * 12 + 24 >= kHttpMaxAnswer) break;
    }
    for (std::size_t i = 0; i < depth; ++i) d += "</a:service>";
  }
  return d;
}

TEST(UpnpDescriptionTest, HostileDescriptionsStayLinear) {
  const HttpUrl location{"/d.xml", {192, 168, 1, 1}, 5000};
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested prefixed" : "start tags");
    const std::string desc = upnp_test_hostile(nested);
    ASSERT_LE(desc.size(), kHttpMaxAnswer);
    // Both inputs hold far more start tags than this, so reaching exactly kMaxMatches shows that
    // the scan stops at the cap.
    EXPECT_EQ(find_texts(desc, "service").size(), kMaxMatches);
    // In a child: its peak resident size, less what it had at the start, is
    // what the choice allocated at most (a copying scanner dies there, not here).
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child has to leave through _exit: returning would carry on with the remaining tests in a
    // second process, and a normal exit would flush output buffers copied from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      const auto start = SteadyClock::now();
      const auto s = find_wan_service(desc, location);
      const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      // ru_maxrss is a peak counted in KiB on Linux. The 24 bytes are far below the size up to
      // which a pipe write is atomic, so a single read in the parent gets them whole.
      const long long report[3] = {s.has_value() ? 1 : 0, ms, after.ru_maxrss - before.ru_maxrss};
      (void)!::write(out[1], report, sizeof report);
      ::_exit(0);
    }
    ::close(out[1]);
    long long report[3] = {-1, -1, -1};
    // The parent closed its own write end first, so if the child dies before reporting, read
    // returns 0 instead of blocking for good, and the size check on n fails the test.
    const auto n = ::read(out[0], report, sizeof report);
    ::close(out[0]);
    // Reaps the child so that no zombie stays behind. The status itself is not examined, as a
    // missing report already reveals a crash.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof report));
    // No service is found, since neither input holds a service type or a control URL.
    EXPECT_EQ(report[0], 0);
    EXPECT_LT(report[1], 200) << "ms";
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's red zones and quarantine keep what was freed,
    // so the peak there is not what the scanner holds at once.
    EXPECT_LT(report[2], 4 * 1024) << "KiB above the start";
#endif
  }
}

}  // namespace
}  // namespace kestrune::core::portmap::upnp
