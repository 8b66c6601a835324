// The port mapping task against the stand-in routers on 127.0.0.1. Its own
// waits run on a ManualClock, so a test reads the next attempt's delay from
// the clock's pending timer; the protocol exchanges run in real time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.hpp"
#include "connection/support/node_support.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/portmap/controller.hpp"
#include "platform/routes.hpp"
#include "platform/sim/routes.hpp"
#include "portmap/support/fake_router.hpp"

namespace kestrune::core::portmap {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeUdpServer;
using testing::HttpAnswer;
using testing::fake_http_answer;

// A PCP answer to the 60-byte request `q`.
std::string ctl_pcp_answer(const std::string& q, Ipv4 ext, std::uint16_t port, std::uint32_t lifetime) {
  // Fills only the fields a mapping answer needs. Byte 3, the result code, stays 0 for success.
  // `q` must hold at least 42 bytes, because its nonce and internal port are copied back below.
  std::string out(60, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* r = reinterpret_cast<const std::uint8_t*>(q.data());
  // Version 2, then the MAP opcode 1 with the response bit 0x80 set.
  o[0] = 2;
  o[1] = 0x81;
  store_be<std::uint32_t>(&o[4], lifetime);
  // The nonce ties the answer to its request, so it has to come back unchanged.
  std::memcpy(&o[24], &r[24], 12);
  o[36] = 17;
  std::memcpy(&o[40], &r[40], 2);
  store_be<std::uint16_t>(&o[42], port);
  // The external address is a 16-byte field at 44. Ten zero bytes, FF FF and the four octets make
  // it an IPv4-mapped IPv6 address.
  o[54] = 0xFF, o[55] = 0xFF;
  std::memcpy(&o[56], ext.data(), 4);
  return out;
}
std::string ctl_nat_answer(const std::string& q) {
  if (q.size() == 2) {
    std::string out(12, '\0');
    out[1] = char(128);
    out[8] = char(198), out[9] = 51, out[10] = 100, out[11] = 4;
    return out;
  }
  std::string out(16, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  o[1] = 129;
  // The internal port is echoed from offset 4 of the request to offset 8 of the answer. The
  // external port and lifetime are fixed, so a delete also gets 40001 and 7200 back.
  std::memcpy(&o[8], q.data() + 4, 2);
  store_be<std::uint16_t>(&o[10], 40001);
  store_be<std::uint32_t>(&o[12], 7200);
  return out;
}
// Works on requests as well as answers, since both carry the lifetime at offset 4. In a request, 0
// asks for a delete.
std::uint32_t ctl_lifetime_of(const std::string& pcp) {
  return load_be<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(pcp.data()) + 4);
}
// Equal nonces in two requests mean both concern the same mapping. `substr` throws if the message
// is shorter than 24 bytes.
std::string ctl_nonce_of(const std::string& pcp) { return pcp.substr(24, 12); }
std::uint16_t ctl_internal_of(const std::string& pcp) {
  return load_be<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(pcp.data()) + 40);
}

// Polls every 5 ms in real time, because the socket exchanges don't follow the ManualClock. The
// predicate gets one last try after the deadline, so a condition that turns true during the final
// sleep still counts.
bool ctl_wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A UPnP router: SSDP responder, description and control endpoint.
struct CtlUpnpRouter {
  std::atomic<int> lease{3600};
  // Delays in real milliseconds. They are atomic because tests change them once the servers below
  // are already running and their handlers read them.
  std::atomic<int> delete_delay_ms{0};
  std::atomic<int> description_delay_ms{0};
  // Declared before `ssdp`, whose handler reads this server's port, and after the delays that its
  // own handler loads. Both handlers capture `this`, so the router has to stay where it was built.
  FakeHttpServer http{[this](const std::string& req, std::size_t) {
    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    if (req.starts_with("GET /rootDesc.xml ")) {
      return HttpAnswer{fake_http_answer(200, "<root><device><service><serviceType>" + type +
                                                  "</serviceType><controlURL>/ctl</controlURL></service></device></root>"),
                        std::chrono::milliseconds(description_delay_ms.load())};
    }
    if (req.find("#GetExternalIPAddress") != std::string::npos) {
      return HttpAnswer{fake_http_answer(200, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>")};
    }
    if (req.find("#DeletePortMapping") != std::string::npos) {
      return HttpAnswer{fake_http_answer(200, ""), std::chrono::milliseconds(delete_delay_ms.load())};
    }
    // Everything else, AddPortMapping included, succeeds with an empty body.
    return HttpAnswer{fake_http_answer(200, "")};
  }};
  FakeUdpServer ssdp{[this](const std::string&, std::size_t) {
    // Any datagram gets the same answer, whatever it searches for. The LOCATION line leads the
    // task to the description served by `http`.
    return std::vector<std::string>{"LOCATION: http://127.0.0.1:" + std::to_string(http.port()) + "/rootDesc.xml\r\n"};
  }};
  std::size_t count(const std::string& action) const {
    std::size_t n = 0;
    // The action name follows a `#` in the request, so the search includes it. Each matching
    // request adds 1 through the bool.
    for (const auto& r : http.requests()) n += r.bytes.find("#" + action) != std::string::npos;
    return n;
  }
};

// The task with its seams: the node's port and LAN address as a test sets
// them, the public address it was given, the clock.
class PortMapController : public ::testing::Test {
 protected:
  // Without `gw_port` the task falls back to `find_gateway`, and the unscripted `routes` has no
  // gateway to offer. Tests that omit `ssdp_port` either leave `lan` empty or have a gateway that
  // maps over PCP, so the default SSDP address isn't searched.
  MapOptions options(std::optional<std::uint16_t> gw_port, std::optional<std::uint16_t> ssdp_port = {}) {
    MapOptions o;
    if (gw_port) o.gateway = SocketAddress::loopback_v4(*gw_port);
    if (ssdp_port) o.ssdp_addr = SocketAddress::loopback_v4(*ssdp_port);
    o.clock = &clock;
    o.find_gateway = [this] { return routes.default_ipv4_gateway({8, 8, 8, 8}); };
    o.node_port = [this](const Node&) { return std::optional<std::uint16_t>(port.load()); };
    o.lan_address = [this](const Node&) {
      // The task calls this on the runtime's executor while the test thread may be changing `lan`,
      // so both sides take `mu`.
      std::scoped_lock l(mu);
      return lan;
    };
    o.set_public = [this](Node&, std::optional<SocketAddress> a) {
      std::scoped_lock l(mu);
      // Keeps every call, including the empty ones that withdraw the address. The tests check how
      // often the task publishes as well as what it published last.
      published.push_back(a);
    };
    return o;
  }
  PortMapHandle start(MapOptions o) { return start_with(node, std::move(o), runtime::executor()); }
  // The task waits: its one timer is set; the delay until it fires.
  std::optional<std::chrono::nanoseconds> waiting_for() {
    // A single pending timer means the attempt is over and the task sleeps. Don't use this while a
    // stop is under way, as the stop puts its own timer on the same clock. After a `refresh()` the
    // old timer may still be pending, so tests first wait for the request that follows.
    if (!ctl_wait_for([&] { return clock.pending_timers() == 1; })) return std::nullopt;
    return *clock.next_deadline() - clock.now();
  }
  std::optional<SocketAddress> last_public() {
    std::scoped_lock l(mu);
    // Empty has two meanings here: nothing was published yet, or the last call withdrew the
    // address.
    return published.empty() ? std::nullopt : published.back();
  }
  std::size_t published_count() {
    std::scoped_lock l(mu);
    return published.size();
  }
  void stop(PortMapHandle h) {
    // Blocks the test thread until the stop is done, so it must not run on the executor itself.
    // Nobody moves the clock meanwhile, so its time limits can't expire. It therefore suits only
    // tests with no mapping to delete or with a router that answers the delete.
    auto f = boost::asio::co_spawn(runtime::executor(), PortMapHandle::stop(std::move(h)), boost::asio::use_future);
    f.get();
  }

  log::CaptureSink cap;
  runtime::ManualClock clock;
  platform::sim::Routes routes;
  // The fixture's own reference to the node. One test resets it to show that the task does not
  // keep the node alive.
  std::shared_ptr<Node> node = connection::testing::bind_node(runtime::process_runtime(), SocketAddress::loopback_v4(9));
  // The port to be mapped, read again through `node_port`. A test changes it to imitate a rebind.
  std::atomic<std::uint16_t> port{41641};
  std::mutex mu;
  // While this is empty, the UPnP part of a search fails with "no LAN address" before anything is
  // sent.
  std::optional<Ipv4> lan;
  std::vector<std::optional<SocketAddress>> published;
};

TEST(PortMapTypes, StatusJsonAndRendering) {
  const Status s{MapProtocol::NatPmp, SocketAddress::v4({198, 51, 100, 7}, 41641)};
  EXPECT_EQ(status_json(s), R"({"method":"nat-pmp","external":"198.51.100.7:41641"})");
  EXPECT_EQ(status_json(Status{MapProtocol::Upnp, SocketAddress::v4({203, 0, 113, 7}, 41641)}),
            R"({"method":"upnp","external":"203.0.113.7:41641"})");
  EXPECT_EQ(status_json(std::nullopt), "null");
  EXPECT_EQ(debug_text(s), "Status { method: NatPmp, external: 198.51.100.7:41641 }");
  EXPECT_EQ(json_name(MapProtocol::Pcp), "pcp");
  EXPECT_EQ(log_name(MapProtocol::Upnp), "Upnp");
  // Equality covers both fields: the first pair differs only in the port, the second only in the
  // method.
  EXPECT_NE(s, (Status{MapProtocol::NatPmp, SocketAddress::v4({198, 51, 100, 7}, 41642)}));
  EXPECT_NE(s, (Status{MapProtocol::Pcp, SocketAddress::v4({198, 51, 100, 7}, 41641)}));
}

TEST(PortMapTypes, PublicAddressTable) {
  struct Case {
    Ipv4 ip;
    bool pub;
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, false},      {{10, 0, 0, 1}, false},      {{127, 0, 0, 1}, false},    {{224, 0, 0, 1}, false},
      {{255, 255, 255, 255}, false}, {{100, 64, 1, 2}, false}, {{100, 127, 255, 255}, false}, {{100, 63, 0, 1}, true},
      {{100, 128, 0, 1}, true},   {{169, 254, 1, 1}, false},   {{169, 253, 1, 1}, true},   {{172, 16, 0, 1}, false},
      {{172, 31, 255, 1}, false}, {{172, 32, 0, 1}, true},     {{172, 15, 0, 1}, true},    {{192, 168, 0, 1}, false},
      {{192, 169, 0, 1}, true},   {{192, 0, 2, 10}, true},     {{198, 51, 100, 7}, true},  {{223, 255, 255, 255}, true},
  };
  for (const auto& c : cases) {
    // The casts make octets print as numbers, not as characters.
    EXPECT_EQ(is_public_ipv4(c.ip), c.pub) << int(c.ip[0]) << "." << int(c.ip[1]) << "." << int(c.ip[2]) << "."
                                           << int(c.ip[3]);
  }
}

TEST(PortMapTypes, RenewDelayTable) {
  struct Case {
    MapProtocol p;
    std::uint32_t granted;
    std::chrono::nanoseconds want;
  };
  // The delay is half the granted lifetime but at least 60 s. Halves are kept: 7199 s gives 3599.5
  // s and 121 s gives 60.5 s, while 100 s would give 50 s and is raised to 60 s. A UPnP lease of 0
  // is treated like 3600 s, but a PCP lifetime of 0 gets the minimum. The largest lifetime is
  // multiplied in 64 bits, as 32 would overflow.
  const Case cases[] = {
      {MapProtocol::Pcp, 7200, 3600s},      {MapProtocol::NatPmp, 7199, 3599500ms}, {MapProtocol::Pcp, 100, 60s},
      {MapProtocol::Pcp, 121, 60500ms},     {MapProtocol::Pcp, 120, 60s},           {MapProtocol::Pcp, 0, 60s},
      {MapProtocol::Upnp, 0, 1800s},        {MapProtocol::Upnp, 3600, 1800s},       {MapProtocol::Upnp, 1, 60s},
      {MapProtocol::NatPmp, 0xFFFFFFFFu, std::chrono::milliseconds(std::uint64_t{0xFFFFFFFFu} * 500)},
  };
  for (const auto& c : cases) EXPECT_EQ(renew_delay(c.p, c.granted), c.want) << int(c.p) << " " << c.granted;
}

TEST(PortMapRoutes, LoopbackTargetHasNoGatewayAndSimScripts) {
  // The loopback route has no next hop; the query itself must work here.
  EXPECT_EQ(platform::default_ipv4_gateway({127, 0, 0, 1}), std::nullopt);
  platform::sim::Routes r;
  EXPECT_EQ(r.default_ipv4_gateway({8, 8, 8, 8}), std::nullopt);
  r.script({{platform::RouteIpv4{192, 168, 1, 1}, false}, {std::nullopt, true}});
  EXPECT_EQ(r.default_ipv4_gateway({8, 8, 8, 8}), (platform::RouteIpv4{192, 168, 1, 1}));
  EXPECT_EQ(r.default_ipv4_gateway({8, 8, 8, 8}), std::nullopt);
  EXPECT_EQ(r.default_ipv4_gateway({8, 8, 8, 8}), std::nullopt);  // the last answer repeats
  // Counts the query made before the script was set as well as the three after it.
  EXPECT_EQ(r.queries(), 4u);
}

// One fresh search per case: which router answers what, the status, the
// reason, the delay until the next attempt and what the gateway saw.
TEST_F(PortMapController, FreshSearchTable) {
  // `Silent` has a gateway that never answers. `None` gives the task no gateway at all, though the
  // fake one still runs and must stay unused.
  enum class Pcp { Maps, Version0, Silent, Cgn, None };
  struct Case {
    const char* name;
    Pcp pcp;
    bool upnp;
    std::optional<Ipv4> lan;
    std::string want_status;
    std::string want_reason;  // empty: none
    std::chrono::nanoseconds want_wait;
    // Request sizes in order of arrival: 60 is a PCP request, 12 a NAT-PMP mapping request and 2 a
    // NAT-PMP address request. So {60, 60, 60} is one PCP request tried three times, and {60, 12,
    // 2} is PCP refused and NAT-PMP used instead.
    std::vector<std::size_t> want_gateway_sizes;
  };
  // The waits show the three kinds of pause: half the lifetime after a success (7200 s gives 3600
  // s), 600 s after a plain failure, and 1800 s when the router itself has no public address.
  const std::vector<Case> cases = {
      {"pcp maps", Pcp::Maps, false, std::nullopt, R"({"method":"pcp","external":"203.0.113.7:40000"})", "", 3600s,
       {60}},
      {"version 0 then nat-pmp", Pcp::Version0, false, std::nullopt,
       R"({"method":"nat-pmp","external":"198.51.100.4:40001"})", "", 3600s, {60, 12, 2}},
      {"pcp silent then upnp, no nat-pmp", Pcp::Silent, true, Ipv4{10, 0, 0, 2},
       R"({"method":"upnp","external":"203.0.113.7:41641"})", "", 1800s, {60, 60, 60}},
      {"no gateway, no lan", Pcp::None, false, std::nullopt, "null", "no IPv4 gateway; UPnP: no LAN address", 600s, {}},
      {"carrier-grade address", Pcp::Cgn, false, std::nullopt, "null", "the router has no public address (100.64.1.2)",
       1800s, {60, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's task ends after its handle goes: its timer must not pass for this case's.
    ASSERT_TRUE(ctl_wait_for([&] { return clock.pending_timers() == 0; }));
    // The log counts below are per case. `published` is not cleared and carries over from case to
    // case.
    cap.clear();
    FakeUdpServer gw([&](const std::string& q, std::size_t) -> std::vector<std::string> {
      switch (c.pcp) {
        case Pcp::Maps: return {ctl_pcp_answer(q, {203, 0, 113, 7}, 40000, 7200)};
        case Pcp::Cgn: return {ctl_pcp_answer(q, {100, 64, 1, 2}, 40000, 7200)};
        case Pcp::Version0:
          // A four-byte version 0 answer, which sends the task on to NAT-PMP. The explicit length
          // is needed because the bytes contain zeros.
          if (q.size() == 60) return {std::string("\0\x81\0\x01", 4)};
          return {ctl_nat_answer(q)};
        default: return {};
      }
    });
    CtlUpnpRouter router;
    {
      std::scoped_lock l(mu);
      lan = c.lan;
    }
    auto opts = options(c.pcp == Pcp::None ? std::nullopt : std::optional<std::uint16_t>(gw.port()),
                        router.ssdp.port());
    auto h = start(std::move(opts));
    // Once the task sleeps, its attempt is complete, so the status, the log and the requests can
    // be read without further waiting.
    const auto wait = waiting_for();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, c.want_wait);
    EXPECT_EQ(status_json(h.status()), c.want_status);
    std::vector<std::size_t> sizes;
    for (const auto& r : gw.requests()) sizes.push_back(r.bytes.size());
    EXPECT_EQ(sizes, c.want_gateway_sizes);
    if (c.want_reason.empty()) {
      EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, "port mapping: the router maps the node port"), 1u);
      ASSERT_TRUE(last_public());
      EXPECT_EQ(last_public()->to_string() , c.want_status.substr(c.want_status.find("external") + 11,
                                                                 c.want_status.size() - c.want_status.find("external") - 13));
    } else {
      EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, "port mapping: no mapping", {{"reason", c.want_reason}}))
          << cap.dump();
      // The UPnP case before these left an address in `published`, so this holds only if a failed
      // search withdraws it explicitly.
      EXPECT_EQ(last_public(), std::nullopt);
    }
    if (c.pcp == Pcp::Cgn) {
      // The router did grant a mapping, but behind a carrier-grade address it is of no use. The
      // second request gives it back, with lifetime 0 and the same nonce.
      const auto reqs = gw.requests();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(ctl_lifetime_of(reqs[1].bytes), 0u);
      EXPECT_EQ(ctl_nonce_of(reqs[1].bytes), ctl_nonce_of(reqs[0].bytes));
    }
    if (c.pcp == Pcp::None) {
      EXPECT_EQ(router.ssdp.requests().size(), 0u);
    }
    if (c.upnp) {
      EXPECT_EQ(router.count("AddPortMapping"), 1u);
    }
  }
}

TEST_F(PortMapController, RenewalsLogOnlyChangesAndKeepTheNonce) {
  std::atomic<std::uint16_t> ext_port{40000};
  FakeUdpServer gw([&](const std::string& q, std::size_t) {
    return std::vector{ctl_pcp_answer(q, {192, 0, 2, 10}, ext_port.load(), 7200)};
  });
  auto h = start(options(gw.port()));
  ASSERT_EQ(waiting_for(), std::optional<std::chrono::nanoseconds>(3600s));
  const std::size_t before = published_count();
  clock.advance(3600s);
  // Waits for the second request and for the new timer, so that the next advance fires the
  // following renewal.
  ASSERT_TRUE(ctl_wait_for([&] { return gw.requests().size() == 2 && clock.pending_timers() == 1; }));
  // An unchanged renewal still publishes the address again; only the log line is held back.
  ASSERT_TRUE(ctl_wait_for([&] { return published_count() == before + 1; }));
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, "port mapping: the router maps the node port"), 1u);
  auto reqs = gw.requests();
  EXPECT_EQ(ctl_nonce_of(reqs[1].bytes), ctl_nonce_of(reqs[0].bytes));
  // Offset 42 of a request is the suggested external port. The renewal asks for the port it was
  // granted before.
  EXPECT_EQ(load_be<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(reqs[1].bytes.data()) + 42), 40000);
  ext_port = 40002;
  clock.advance(3600s);
  ASSERT_TRUE(ctl_wait_for([&] { return status_json(h.status()).find("40002") != std::string::npos; }));
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, "port mapping: the router maps the node port",
                           {{"method", "Pcp"}, {"external", "192.0.2.10:40002"}, {"renew_secs", "3600"}}));
  stop(std::move(h));
}

TEST_F(PortMapController, FailuresLogOnceAtInfoUntilASuccess) {
  std::atomic<bool> refuse{true};
  FakeUdpServer gw([&](const std::string& q, std::size_t) {
    if (!refuse) return std::vector{ctl_pcp_answer(q, {192, 0, 2, 10}, 40000, 7200)};
    // A refusal: result code 2 in byte 3, with no address, port or lifetime.
    auto a = ctl_pcp_answer(q, {0, 0, 0, 0}, 0, 0);
    a[3] = 2;
    return std::vector{a};
  });
  auto h = start(options(gw.port()));
  const std::string reason = "PCP: refused (result 2); UPnP: no LAN address";
  // Every refused attempt costs one request, so after the first advance the gateway has seen two.
  // The last round doesn't advance, which leaves the timer pending for the successful attempt
  // below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(waiting_for(), std::optional<std::chrono::nanoseconds>(600s));
    if (i < 2) {
      clock.advance(600s);
      ASSERT_TRUE(ctl_wait_for([&] { return gw.requests().size() == std::size_t(i) + 2; }));
    }
  }
  // The first failure is logged at Info and its two repeats at Debug.
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, "port mapping: no mapping"), 1u);
  EXPECT_EQ(cap.count(log::Level::Debug, kLogTarget, "port mapping: no mapping"), 2u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, "port mapping: no mapping", {{"reason", reason}}));
  refuse = false;
  clock.advance(600s);
  ASSERT_TRUE(ctl_wait_for([&] { return h.status().has_value(); }));
  ASSERT_EQ(waiting_for(), std::optional<std::chrono::nanoseconds>(3600s));
  refuse = true;
  clock.advance(3600s);  // the renewal fails
  // The success in between makes the next failure news again, hence a second Info line. Its reason
  // names only PCP, because a failed renewal doesn't go on to UPnP as a fresh search does.
  ASSERT_TRUE(ctl_wait_for([&] { return cap.count(log::Level::Info, kLogTarget, "port mapping: no mapping") == 2; }));
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, "port mapping: no mapping", {{"reason", "PCP: refused (result 2)"}}));
  ASSERT_EQ(waiting_for(), std::optional<std::chrono::nanoseconds>(600s));
  EXPECT_EQ(status_json(h.status()), "null");
  stop(std::move(h));
}

TEST_F(PortMapController, StopWithAMappingDeletesItAndClearsEverything) {
  FakeUdpServer gw([&](const std::string& q, std::size_t) {
    // Echoes the requested lifetime, so the delete is confirmed with 0.
    return std::vector{ctl_pcp_answer(q, {192, 0, 2, 10}, 40000, ctl_lifetime_of(q))};
  });
  auto h = start(options(gw.port()));
  ASSERT_TRUE(waiting_for());
  ASSERT_TRUE(h.status());
  auto rx_status = [&] { return h.status(); };
  (void)rx_status;
  stop(std::move(h));
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(ctl_lifetime_of(reqs[1].bytes), 0u);
  EXPECT_EQ(ctl_nonce_of(reqs[1].bytes), ctl_nonce_of(reqs[0].bytes));
  EXPECT_EQ(last_public(), std::nullopt);
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, "port mapping: deleted",
                           {{"status", "Status { method: Pcp, external: 192.0.2.10:40000 }"}}));
}

TEST_F(PortMapController, StopWithoutAMappingSendsNothing) {
  auto h = start(options(std::nullopt));
  ASSERT_TRUE(waiting_for());
  // The task sleeps on a 600 s timer and the clock never moves, so the stop itself has to wake it.
  stop(std::move(h));
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, "port mapping: deleted"), 0u);
  EXPECT_EQ(cap.count(log::Level::Debug, kLogTarget, "port mapping: the delete failed"), 0u);
  EXPECT_EQ(last_public(), std::nullopt);
}

TEST_F(PortMapController, AnUnansweredDeleteEndsTheTaskTwoSecondsAfterTheStop) {
  CtlUpnpRouter router;
  // Longer in real time than the 100 ms and 3 s waits below together, so the stop can't finish
  // because the answer came.
  router.delete_delay_ms = 4000;
  {
    std::scoped_lock l(mu);
    lan = Ipv4{10, 0, 0, 2};
  }
  auto h = start(options(std::nullopt, router.ssdp.port()));
  ASSERT_TRUE(waiting_for());
  ASSERT_TRUE(h.status());
  // Spawned without waiting, unlike `stop()`, as the test has to move the clock while the stop is
  // in progress.
  auto stopping = boost::asio::co_spawn(runtime::executor(), PortMapHandle::stop(std::move(h)), boost::asio::use_future);
  ASSERT_TRUE(ctl_wait_for([&] { return router.count("DeletePortMapping") == 1; }));
  // The stop's 3 s and the removal's 2 s are both on the manual clock.
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
  // Reaches the removal's 2 s limit but not the stop's 3 s, so it is the task's own end that
  // completes the stop.
  clock.advance(2s);
  EXPECT_EQ(stopping.wait_for(3s), std::future_status::ready);
  // A delete cut off by the limit logs neither a failure nor a success, yet the public address is
  // withdrawn.
  EXPECT_EQ(cap.count(log::Level::Debug, kLogTarget, "port mapping: the delete failed"), 0u) << cap.dump();
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, "port mapping: deleted"), 0u);
  EXPECT_EQ(last_public(), std::nullopt);
}

TEST_F(PortMapController, AStopDuringALongAttemptReturnsAfterThreeSecondsAndTheTaskDeletesLater) {
  CtlUpnpRouter router;
  // Holds the attempt at the description download for one real second, long enough for the stop to
  // give up first.
  router.description_delay_ms = 1000;
  {
    std::scoped_lock l(mu);
    lan = Ipv4{10, 0, 0, 2};
  }
  auto h = start(options(std::nullopt, router.ssdp.port()));
  ASSERT_TRUE(ctl_wait_for([&] { return router.ssdp.requests().size() >= 1; }));
  auto stopping = boost::asio::co_spawn(runtime::executor(), PortMapHandle::stop(std::move(h)), boost::asio::use_future);
  ASSERT_TRUE(ctl_wait_for([&] { return clock.pending_timers() == 1; }));  // the stop's own 3 s
  clock.advance(3s);
  ASSERT_EQ(stopping.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(router.count("AddPortMapping"), 0u);  // the attempt still runs
  // The task outlives the returned stop: it finishes the attempt, gets its mapping and then
  // deletes it.
  ASSERT_TRUE(ctl_wait_for([&] { return router.count("DeletePortMapping") == 1; }));
  ASSERT_TRUE(ctl_wait_for([&] { return cap.count(log::Level::Info, kLogTarget, "port mapping: deleted") == 1; }));
  EXPECT_EQ(router.count("AddPortMapping"), 1u);
  // Two calls in all: the new address, then its withdrawal.
  ASSERT_TRUE(ctl_wait_for([&] { return published_count() == 2 && !last_public(); }));
}

TEST_F(PortMapController, ARefreshDuringAnAttemptGivesASecondAttemptRightAfter) {
  FakeUdpServer gw([](const std::string&, std::size_t) { return std::vector<std::string>{}; });  // silent
  auto h = start(options(gw.port()));
  // The first try has arrived but the retries are still to come, so the refresh falls inside the
  // attempt.
  ASSERT_TRUE(ctl_wait_for([&] { return gw.requests().size() == 1; }));
  h.refresh();
  // Without moving the clock: the second attempt's three tries follow the first's.
  ASSERT_TRUE(ctl_wait_for([&] { return gw.requests().size() == 6; }, 8000ms));
  ASSERT_TRUE(waiting_for());
  EXPECT_EQ(gw.requests().size(), 6u);
  // The first failure went out at Info, so one Debug line proves that a second attempt ran and
  // failed.
  EXPECT_EQ(cap.count(log::Level::Debug, kLogTarget, "port mapping: no mapping"), 1u);
  stop(std::move(h));
}

TEST_F(PortMapController, ADroppedHandleSendsNothingMore) {
  FakeUdpServer gw([&](const std::string& q, std::size_t) {
    return std::vector{ctl_pcp_answer(q, {192, 0, 2, 10}, 40000, 7200)};
  });
  {
    auto h = start(options(gw.port()));
    ASSERT_TRUE(waiting_for());
  }
  // Dropping the handle ends the task, which takes its renewal timer with it.
  ASSERT_TRUE(ctl_wait_for([&] { return clock.pending_timers() == 0; }));
  clock.advance(7200s);
  // Real time for an unwanted request to show up before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.requests().size(), 1u);
  EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, "port mapping: deleted"), 0u);
  ASSERT_TRUE(last_public());  // the node keeps what it was given
}

TEST_F(PortMapController, ARebindDeletesFirstAndALanChangeOnlyRenewsPcp) {
  FakeUdpServer gw([&](const std::string& q, std::size_t) {
    return std::vector{ctl_pcp_answer(q, {192, 0, 2, 10}, 40000, ctl_lifetime_of(q))};
  });
  {
    std::scoped_lock l(mu);
    lan = Ipv4{10, 0, 0, 2};
  }
  auto h = start(options(gw.port()));
  ASSERT_TRUE(waiting_for());
  {
    std::scoped_lock l(mu);
    lan = Ipv4{10, 0, 0, 3};
  }
  // PCP needs no new mapping when the LAN address changes. The same one is renewed, as the full
  // lifetime and the old nonce show.
  h.refresh();
  ASSERT_TRUE(ctl_wait_for([&] { return gw.requests().size() == 2; }));
  ASSERT_TRUE(waiting_for());
  auto reqs = gw.requests();
  EXPECT_EQ(ctl_lifetime_of(reqs[1].bytes), 7200u);  // a renewal, not a delete
  EXPECT_EQ(ctl_nonce_of(reqs[1].bytes), ctl_nonce_of(reqs[0].bytes));
  // A changed node port makes the old mapping useless. The task first deletes it under the old
  // port 41641, then maps 41700 with a fresh nonce.
  port = 41700;
  h.refresh();
  ASSERT_TRUE(ctl_wait_for([&] { return gw.requests().size() == 4; }));
  ASSERT_TRUE(waiting_for());
  reqs = gw.requests();
  EXPECT_EQ(ctl_lifetime_of(reqs[2].bytes), 0u);
  EXPECT_EQ(ctl_internal_of(reqs[2].bytes), 41641);
  EXPECT_EQ(ctl_lifetime_of(reqs[3].bytes), 7200u);
  EXPECT_EQ(ctl_internal_of(reqs[3].bytes), 41700);
  EXPECT_NE(ctl_nonce_of(reqs[3].bytes), ctl_nonce_of(reqs[0].bytes));
  stop(std::move(h));
}

TEST_F(PortMapController, UpnpLanChangeDeletesAndSearchesAgain) {
  CtlUpnpRouter router;
  {
    std::scoped_lock l(mu);
    lan = Ipv4{10, 0, 0, 2};
  }
  auto h = start(options(std::nullopt, router.ssdp.port()));
  ASSERT_TRUE(waiting_for());
  ASSERT_EQ(router.count("AddPortMapping"), 1u);
  {
    std::scoped_lock l(mu);
    lan = Ipv4{10, 0, 0, 3};
  }
  // Unlike PCP, a UPnP mapping names the internal client, so it can't simply be renewed for a new
  // LAN address.
  h.refresh();
  ASSERT_TRUE(ctl_wait_for([&] { return router.count("AddPortMapping") == 2; }));
  ASSERT_TRUE(waiting_for());
  const auto reqs = router.http.requests();
  // Each index ends at the last match, so `add2` is the second AddPortMapping. Without any delete,
  // `del` would stay 0 and the check of the delete's arguments would fail.
  std::size_t del = 0, add2 = 0;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].bytes.find("#DeletePortMapping") != std::string::npos) del = i;
    if (reqs[i].bytes.find("#AddPortMapping") != std::string::npos) add2 = i;
  }
  EXPECT_LT(del, add2);
  EXPECT_NE(reqs[add2].bytes.find("<NewInternalClient>10.0.0.3</NewInternalClient>"), std::string::npos);
  // The delete's arguments in order.
  EXPECT_NE(reqs[del].bytes.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>41641</NewExternalPort>"
                                 "<NewProtocol>UDP</NewProtocol>"),
            std::string::npos);
  stop(std::move(h));
}

TEST_F(PortMapController, NodeGoneEndsTheTaskWithoutADeletion) {
  FakeUdpServer gw([&](const std::string& q, std::size_t) {
    return std::vector{ctl_pcp_answer(q, {192, 0, 2, 10}, 40000, 7200)};
  });
  auto h = start(options(gw.port()));
  ASSERT_TRUE(waiting_for());
  // The task sleeps and can't notice that the node is gone, so the refresh below wakes it.
  node.reset();
  h.refresh();
  ASSERT_TRUE(ctl_wait_for([&] { return h.finished(); }));
  EXPECT_EQ(gw.requests().size(), 1u);
  EXPECT_TRUE(h.status());  // the channel keeps its last value
}

TEST(PortMapUnmap, NatPmpAndUpnpDeletes) {
  log::CaptureSink cap;
  FakeUdpServer gw([](const std::string& q, std::size_t) { return std::vector{ctl_nat_answer(q)}; });
  const Mapping nat = NatPmpMapping{SocketAddress::loopback_v4(gw.port()), 41641,
                                    SocketAddress::v4({198, 51, 100, 7}, 41641), 7200};
  boost::asio::co_spawn(runtime::executor(), unmap(nat), boost::asio::use_future).get();
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Version 0, opcode 1 for UDP, two reserved bytes, internal port 0xA2A9 (41641), then external
  // port 0 and lifetime 0, which together ask for a delete.
  EXPECT_EQ(reqs[0].bytes, std::string("\0\x01\0\0\xA2\xA9\0\0\0\0\0\0", 12));
  EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, "port mapping: deleted",
                           {{"status", "Status { method: NatPmp, external: 198.51.100.7:41641 }"}}));

  CtlUpnpRouter router;
  // The mapping carries its control URL and service type, so the delete goes straight there. That
  // is why the router sees exactly one HTTP request and no description download.
  const Mapping up = UpnpHeld{{{"/ctl", {127, 0, 0, 1}, router.http.port()}, "urn:schemas-upnp-org:service:WANIPConnection:1"},
                              {10, 0, 0, 2}, 8080, SocketAddress::v4({203, 0, 113, 7}, 8080), 3600};
  boost::asio::co_spawn(runtime::executor(), unmap(up), boost::asio::use_future).get();
  ASSERT_EQ(router.http.requests().size(), 1u);
  EXPECT_NE(router.http.requests()[0].bytes.find(
                "<NewRemoteHost></NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>UDP</NewProtocol>"),
            std::string::npos);

  FakeUdpServer silent([](const std::string&, std::size_t) { return std::vector<std::string>{}; });
  const Mapping gone = NatPmpMapping{SocketAddress::loopback_v4(silent.port()), 41641,
                                     SocketAddress::v4({198, 51, 100, 7}, 41641), 7200};
  // `get()` would rethrow an exception from the coroutine. An unanswered delete is only logged at
  // Debug, and `unmap` returns normally.
  boost::asio::co_spawn(runtime::executor(), unmap(gone), boost::asio::use_future).get();
  EXPECT_TRUE(cap.contains(log::Level::Debug, kLogTarget, "port mapping: the delete failed", {{"error", "no answer"}}));
}

}  // namespace
}  // namespace kestrune::core::portmap
