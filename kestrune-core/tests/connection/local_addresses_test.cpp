// The local address probes and our own blob candidates. The positive cases
// run in a forked child inside a network namespace that the test makes
// itself (a veth pair with private IPv4 and global, unique-local and 6to4
// IPv6 addresses), which reports back through a pipe. A probe only connects
// a UDP socket, so the namespace's UDP send counters must not move.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connection/support/netns_support.hpp"
#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-proto/peer_blob.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string text_of(const std::optional<SocketAddress>& a) { return a ? a->to_string() : "none"; }

// ---- the child side: only plain calls, no test assertions ----

// UDP datagrams this namespace has sent, per family ("none" without the table).
std::string udp_out(bool v6) {
  std::ifstream in(v6 ? "/proc/thread-self/net/snmp6" : "/proc/thread-self/net/snmp");
  if (!in) return "none";
  std::string line;
  if (v6) {
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, value;
      fields >> name >> value;
      if (name == "Udp6OutDatagrams") return value;
    }
    return "none";
  }
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (names.empty()) {
      names = words;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < words.size(); ++i) {
      if (names[i] == "OutDatagrams") return words[i];
    }
  }
  return "none";
}

class LocalAddresses : public ::testing::Test {
 protected:
  std::shared_ptr<Node> bind_v4(bool with_socket6) {
    ScopedEnv ipv6(kIpv6Env, with_socket6 ? nullptr : "0");
    return bind_node(rt, SocketAddress::loopback_v4(9));
  }

  runtime::Runtime rt{1, 1};
};

TEST_F(LocalAddresses, LoopbackRoutesGiveNoCandidatesAndTheBlobCarriesTheFlagAndMappedAddress) {
  auto node = bind_v4(true);
  // Bound to loopback, the node probes loopback from the start.
  EXPECT_EQ(probe_targets(*node).v4, SocketAddress::loopback_v4(80));
  EXPECT_EQ(probe_targets(*node).v6, SocketAddress::loopback_v6(53));
  set_probe_targets(*node, {.v4 = addr("127.0.0.1:80"), .v6 = addr("[::1]:53")});
  const auto source = route_source_v4(addr("127.0.0.1:80"));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->ip[0], 127);  // the route exists; its loopback source is what the probe refuses
  EXPECT_FALSE(local_ipv4(*node));
  EXPECT_FALSE(local_ipv6(*node));

  set_mapped_addr(*node, addr("203.0.113.9:5000"));
  auto own = own_blob_candidates(*node);
  EXPECT_FALSE(own.lan);
  EXPECT_FALSE(own.ipv6);
  EXPECT_TRUE(own.flag);
  ASSERT_TRUE(own.mapped);
  EXPECT_EQ(own.mapped->ip, (ByteArray<4>{203, 0, 113, 9}));
  EXPECT_EQ(own.mapped->port, 5000);
  EXPECT_EQ(proto::peer_blob::build({}, {}, own).size(), proto::peer_blob::kFlagEnd);

  // An IPv6 mapped address has no place in the blob.
  set_mapped_addr(*node, addr("[2400:cb00::9]:5000"));
  EXPECT_FALSE(own_blob_candidates(*node).mapped);
}

TEST_F(LocalAddresses, ProbesInANamespaceOfOurOwn) {
  auto node = bind_v4(true);
  auto no_v6 = bind_v4(false);
  ASSERT_FALSE(has_socket6(core_of(*no_v6)));
  set_mapped_addr(*node, addr("203.0.113.9:5000"));
  const std::uint16_t port = node->local_addr().port;
  const std::optional<std::uint16_t> port6 =
      local_addr6(core_of(*node)) ? std::optional(local_addr6(core_of(*node))->port) : std::nullopt;

  const auto report = in_own_netns([&](const Say& say) {
    // Only a loopback interface: no route toward the internet.
    if (!run_ip({"link", "set", "lo", "up"})) say("setup", "lo");
    set_probe_targets(*node, ProbeTargets{});  // the public defaults
    say("lo_v4", text_of(local_ipv4(*node)));
    say("lo_v6", text_of(local_ipv6(*node)));
    set_probe_targets(*node, {.v4 = addr("127.0.0.1:80"), .v6 = addr("[::1]:53")});
    say("lo_target_v4", text_of(local_ipv4(*node)));

    const bool ok = run_ip({"link", "add", "kv0", "type", "veth", "peer", "name", "kv1"}) &&
                    run_ip({"link", "set", "kv0", "up"}) && run_ip({"link", "set", "kv1", "up"}) &&
                    run_ip({"addr", "add", "10.77.0.2/24", "dev", "kv0"}) &&
                    run_ip({"route", "add", "default", "via", "10.77.0.1", "dev", "kv0"});
    if (!ok) {
      say("skip", "no veth pair with an IPv4 address in the namespace");
      return;
    }
    const bool ok6 = run_ip({"-6", "addr", "add", "2001:470:1:2::5/64", "dev", "kv0", "nodad"}) &&
                     run_ip({"-6", "addr", "add", "fd00:77::5/64", "dev", "kv0", "nodad"}) &&
                     run_ip({"-6", "addr", "add", "2002:a4d:1::5/64", "dev", "kv0", "nodad"}) &&
                     run_ip({"-6", "route", "add", "default", "via", "2001:470:1:2::1", "dev", "kv0"});
    say("setup6", ok6 ? "ok" : "failed");

    say("udp4_before", udp_out(false));
    say("udp6_before", udp_out(true));
    set_probe_targets(*node, {.v4 = addr("10.77.0.1:80"), .v6 = addr("[2001:470:1:2::1]:53")});
    say("v4", text_of(local_ipv4(*node)));
    say("v6", text_of(local_ipv6(*node)));
    const auto own = own_blob_candidates(*node);
    say("own_lan", own.lan ? text_of(from_proto(proto::SocketAddr{*own.lan})) : "none");
    say("own_mapped", own.mapped ? text_of(from_proto(proto::SocketAddr{*own.mapped})) : "none");
    say("own_v6", own.ipv6 ? text_of(from_proto(proto::SocketAddr{*own.ipv6})) : "none");
    say("own_flag", own.flag ? "1" : "0");
    set_probe_targets(*no_v6, probe_targets(*node));
    say("no_socket6_v4", text_of(local_ipv4(*no_v6)));
    say("no_socket6_v6", text_of(local_ipv6(*no_v6)));
    say("no_socket6_own_v6", own_blob_candidates(*no_v6).ipv6 ? "some" : "none");

    // Through the default routes.
    set_probe_targets(*node, {.v4 = addr("10.99.0.1:80"), .v6 = addr("[2001:470:99::1]:53")});
    say("default_route_v4", text_of(local_ipv4(*node)));
    say("default_route_v6", text_of(local_ipv6(*node)));

    // Sources a peer cannot use.
    set_probe_targets(*node, {.v4 = addr("10.77.0.1:80"), .v6 = addr("[fd00:77::1]:53")});
    say("ula_v6", text_of(local_ipv6(*node)));
    const auto ula_source = route_source_v6(addr("[fd00:77::1]:53"));
    say("ula_route_source", ula_source ? SocketAddress::v6(ula_source->ip, 0).to_string() : "none");
    set_probe_targets(*node, {.v4 = addr("10.77.0.1:80"), .v6 = addr("[2002:a4d:1::1]:53")});
    say("6to4_v6", text_of(local_ipv6(*node)));
    const auto source6 = route_source_v6(addr("[2002:a4d:1::1]:53"));
    say("6to4_route_source", source6 ? SocketAddress::v6(source6->ip, 0).to_string() : "none");

    say("udp4_after", udp_out(false));
    say("udp6_after", udp_out(true));
  });
  if (report.skip) GTEST_SKIP() << *report.skip;
  EXPECT_EQ(report.get("setup"), "<missing>");

  // (a) Only a loopback route: no candidates.
  EXPECT_EQ(report.get("lo_v4"), "none");
  EXPECT_EQ(report.get("lo_v6"), "none");
  EXPECT_EQ(report.get("lo_target_v4"), "none");

  // (b) The LAN candidate is the veth address with the node's port.
  const std::string lan = SocketAddress::v4({10, 77, 0, 2}, port).to_string();
  EXPECT_EQ(report.get("v4"), lan);
  EXPECT_EQ(report.get("default_route_v4"), lan);
  EXPECT_EQ(report.get("own_lan"), lan);
  EXPECT_EQ(report.get("own_mapped"), "203.0.113.9:5000");
  EXPECT_EQ(report.get("own_flag"), "1");
  EXPECT_EQ(report.get("no_socket6_v4"), SocketAddress::v4({10, 77, 0, 2}, no_v6->local_addr().port).to_string());

  // (d) Without socket6 there is no IPv6 candidate, whatever the routes.
  EXPECT_EQ(report.get("no_socket6_v6"), "none");
  EXPECT_EQ(report.get("no_socket6_own_v6"), "none");

  // Nothing left the namespace's sockets.
  EXPECT_EQ(report.get("udp4_before"), report.get("udp4_after"));
  EXPECT_EQ(report.get("udp6_before"), report.get("udp6_after"));

  if (!port6 || report.get("setup6") != "ok") GTEST_SKIP() << "no IPv6 socket or no IPv6 in the namespace";
  const std::string global = SocketAddress::v6(addr("[2001:470:1:2::5]:0").ip, *port6).to_string();
  EXPECT_EQ(report.get("v6"), global);
  EXPECT_EQ(report.get("default_route_v6"), global);
  EXPECT_EQ(report.get("own_v6"), global);
  // (c) A unique-local or 6to4 source is no candidate, though it is the route's source.
  EXPECT_EQ(report.get("ula_v6"), "none");
  EXPECT_EQ(report.get("ula_route_source"), "[fd00:77::5]:0");
  EXPECT_EQ(report.get("6to4_v6"), "none");
  EXPECT_EQ(report.get("6to4_route_source"), "[2002:a4d:1::5]:0");
}

}  // namespace
}  // namespace kestrune::core::connection
