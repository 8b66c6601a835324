// The node's sockets: bind variants by environment, IPv6 sends, receive
// errors, and the end of both receive loops with the node.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "common/testing/thread_netns.hpp"
#include "connection/support/netns_support.hpp"
#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/qos.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/receive.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;

// A plain IPv4 socket that reports the TOS byte each datagram arrived with.
class TosSocket {
 public:
  // Binds to `ip` with port 0, so the kernel picks a free port, and reads that port back with
  // `getsockname`. `IP_RECVTOS` makes the kernel attach each datagram's TOS byte as a control
  // message, which `next_tos` looks for. Only the result of the bind goes into `ok_`, so a test
  // checks `ok()` before it uses `addr()`.
  explicit TosSocket(const char* ip) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~TosSocket() { ::close(fd_); }
  // The object owns `fd_`; a copy would close the same descriptor a second time.
  TosSocket(const TosSocket&) = delete;
  TosSocket& operator=(const TosSocket&) = delete;
  bool ok() const { return ok_; }
  SocketAddress addr() const { return *SocketAddress::parse((ip_ + ":" + std::to_string(port_)).c_str()); }
  // The next datagram's TOS byte as text; "none" when nothing came within 2 s.
  std::string next_tos() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 2000) <= 0) return "none";
    char buf[2048];
    // The `CMSG_` macros read headers in place, so the buffer needs the alignment of `cmsghdr`. 64
    // bytes hold one header with its TOS byte.
    alignas(cmsghdr) char control[64];
    iovec iov{.iov_base = buf, .iov_len = sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &m, 0) < 0) return "none";
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      // `int{...}` widens the unsigned byte so that `to_string` prints a number: a byte of 0xa0
      // becomes "160".
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return std::to_string(int{*CMSG_DATA(c)});
    }
    // A datagram came but carried no TOS message. The text differs from "none", so a failed
    // comparison shows which of the two happened.
    return "no TOS";
  }

 private:
  std::string ip_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool ok_ = false;
};

// `rt` runs the nodes' coroutines, and `relay` supplies the relay address the nodes are bound
// with. Nodes are locals of the test bodies, so they are released before either member is
// destroyed.
class NodeSockets : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 1};
  FakeSocket relay;
};

// Only the exact text "0" selects version 5. "00", "false", an empty value and an unset variable
// all give 6, both from the function itself and in a node bound while the variable is set.
TEST_F(NodeSockets, ProtocolVersionOnlyZeroMeansFive) {
  struct Case {
    const char* value;
    std::uint8_t version;
  };
  for (const Case c : {Case{nullptr, 6}, Case{"1", 6}, Case{"false", 6}, Case{"00", 6}, Case{"", 6}, Case{"0", 5}}) {
    ScopedEnv env(kV6Env, c.value);
    EXPECT_EQ(protocol_version_from_env(), c.version) << (c.value ? c.value : "(unset)");
    auto node = bind_node(rt, relay.addr());
    EXPECT_EQ(node->version(), c.version);
    EXPECT_EQ(node->is_v6(), c.version == 6);
  }
}

// The variable is unset first, so a value inherited from the caller's environment cannot switch
// the IPv6 socket off.
TEST_F(NodeSockets, Ipv4PrimaryGetsIpv6SocketOnSamePortAndLogsBuffer) {
  ScopedEnv env(kIpv6Env, nullptr);
  // The sink has to exist before the bind, because the buffer record is logged while the node is
  // being bound.
  log::CaptureSink cap;
  auto node = bind_node(rt, relay.addr());
  ASSERT_TRUE(has_socket6(core_of(*node)));
  EXPECT_EQ(local_addr6(core_of(*node))->port, node->local_addr().port);
  EXPECT_EQ(node->local_addr().ip, SocketAddress::loopback_v4(0).ip);
  auto rec = cap.find(log::Level::Info, kNodeLogTarget, kRecvBufferLog);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->field("requested"), std::to_string(kSocketBufferBytes));
  // Only the presence of the achieved size is checked: the kernel may grant a different size than
  // requested, depending on system limits.
  EXPECT_TRUE(rec->field("achieved"));
  EXPECT_EQ(cap.count(log::Level::Info, kNodeLogTarget, kNoIpv6SocketLog), 0u);
}

TEST_F(NodeSockets, Ipv6SocketTakesFreshPortWhenPortIsTakenInIpv6) {
  // Hold an IPv6 port, then bind the node's IPv4 socket to the same number.
  asio::io_context io;
  udp::socket holder(io);
  holder.open(udp::v6());
  // Without this option the holder could also occupy the port for IPv4, and the node's own IPv4
  // bind below would fail.
  holder.set_option(asio::ip::v6_only(true));
  holder.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
  const std::uint16_t port = holder.local_endpoint().port();
  // The holder stays open throughout, so the node gets the requested number for IPv4 and has to
  // settle for another one for IPv6.
  auto node = bind_node(rt, relay.addr(), NetworkMode::Auto, 7, SocketAddress::loopback_v4(port));
  EXPECT_EQ(node->local_addr().port, port);
  ASSERT_TRUE(has_socket6(core_of(*node)));
  EXPECT_NE(local_addr6(core_of(*node))->port, port);
}

TEST_F(NodeSockets, Ipv6PrimaryHasNoSecondSocket) {
  auto node = bind_node(rt, relay.addr(), NetworkMode::Auto, 7, SocketAddress::loopback_v6(0));
  EXPECT_FALSE(has_socket6(core_of(*node)));
  EXPECT_TRUE(node->local_addr().is_v6());
}

// Only "0" removes the second socket. The record about a missing IPv6 socket must stay absent in
// every case, so switching it off on purpose is not reported as a failure.
TEST_F(NodeSockets, Ipv6SwitchedOffByEnvironmentWithoutLogRecord) {
  struct Case {
    const char* value;
    bool socket6;
  };
  for (const Case c : {Case{"0", false}, Case{"1", true}, Case{"00", true}, Case{nullptr, true}}) {
    ScopedEnv env(kIpv6Env, c.value);
    log::CaptureSink cap;
    auto node = bind_node(rt, relay.addr());
    EXPECT_EQ(has_socket6(core_of(*node)), c.socket6) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(cap.count(log::Level::Info, kNodeLogTarget, kNoIpv6SocketLog), 0u);
  }
}

// As with the other switches only "0" counts, so "off" leaves QoS enabled.
TEST_F(NodeSockets, QosSwitchedOffByEnvironment) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const Case c : {Case{"0", false}, Case{"1", true}, Case{"off", true}, Case{nullptr, true}}) {
    ScopedEnv env(qos::kQosEnv, c.value);
    auto node = bind_node(rt, relay.addr());
    EXPECT_EQ(qos_enabled(core_of(*node)), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

// `first` binds to port 0 and then gives its real port to `second`. It must stay alive until the
// second bind has failed. `Node::bind` is called directly here so that the test can look at the
// error.
TEST_F(NodeSockets, BindToPortInUseFailsWithTheSocketError) {
  auto first = bind_node(rt, relay.addr(), NetworkMode::Auto, 7, SocketAddress::loopback_v6(0));
  auto second = Node::bind("second", {}, first->local_addr(), relay.addr(), identity_of(8), NetworkMode::Auto,
                           NodeContext{.runtime = &rt});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

TEST_F(NodeSockets, SendToIpv6DestinationUsesTheIpv6Socket) {
  FakeSocket peer6(true);
  auto node = bind_node(rt, relay.addr());
  ASSERT_TRUE(has_socket6(core_of(*node)));
  const Bytes hello = {1, 2, 3};
  auto sent = run(rt, node->send_to(peer6.addr(), hello));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent.value(), 3u);
  EXPECT_EQ(peer6.receive(), hello);
  // The port the peer saw is compared with the IPv6 socket's own port, which need not equal the
  // node's IPv4 port.
  EXPECT_EQ(peer6.last_from_port(), local_addr6(core_of(*node))->port);
}

// The limit in force is read first, then compared after a send with a limit of 3 that succeeds and
// after one that fails. A limit left behind would apply to later datagrams from the same socket.
TEST_F(NodeSockets, HopLimitIsRestoredAfterSendAlsoWhenTheSendFails) {
  FakeSocket peer6(true);
  auto node = bind_node(rt, relay.addr());
  const auto before = unicast_hops_v6(core_of(*node));
  // Two empty optionals compare equal, so without this check the comparisons below could pass with
  // no limit read at all.
  ASSERT_TRUE(before);
  const Bytes punch(16, 0);
  auto ok = run(rt, send_v6(core_of(*node), 3, peer6.addr(), punch));
  EXPECT_TRUE(ok);
  EXPECT_EQ(unicast_hops_v6(core_of(*node)), before);
  EXPECT_EQ(peer6.receive(), punch);

  // An IPv6-only socket cannot send to an IPv4-mapped address.
  auto mapped = SocketAddress::parse("[::ffff:127.0.0.1]:9");
  ASSERT_TRUE(mapped);
  auto failed = run(rt, send_v6(core_of(*node), 3, *mapped, punch));
  EXPECT_FALSE(failed);
  EXPECT_EQ(unicast_hops_v6(core_of(*node)), before);
}

// With the variable at "0" the node has no IPv6 socket, so the send must come back with an error
// value. `nullopt` asks for no special hop limit.
TEST_F(NodeSockets, SendV6WithoutIpv6SocketIsAddressNotAvailable) {
  ScopedEnv env(kIpv6Env, "0");
  auto node = bind_node(rt, relay.addr());
  auto r = run(rt, send_v6(core_of(*node), std::nullopt, SocketAddress::loopback_v6(9), Bytes{1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::address_not_available);
}

// The skipped errors report the fate of an earlier datagram, not a fault of the receiving socket,
// so the loop can read on at once. Other errors may repeat immediately, and backing off keeps the
// loop from spinning.
TEST(NodeReceive, IcmpCausedErrorsAreSkippedOthersBackOff) {
  struct Case {
    std::errc error;
    RecvErrorAction action;
  };
  for (const Case c : {Case{std::errc::connection_reset, RecvErrorAction::Skip},
                       Case{std::errc::connection_refused, RecvErrorAction::Skip},
                       Case{std::errc::host_unreachable, RecvErrorAction::Skip},
                       Case{std::errc::network_unreachable, RecvErrorAction::Skip},
                       Case{std::errc::message_size, RecvErrorAction::Backoff},
                       Case{std::errc::bad_file_descriptor, RecvErrorAction::Backoff}}) {
    EXPECT_EQ(classify_recv_error(std::make_error_code(c.error)), c.action) << std::make_error_code(c.error).message();
  }
}

// Both sockets close once their loops end, so both ports can be bound again.
TEST_F(NodeSockets, DroppingTheNodeEndsBothLoops) {
  auto node = bind_node(rt, relay.addr(), NetworkMode::Auto, 7, SocketAddress::loopback_v4(0));
  ASSERT_TRUE(has_socket6(core_of(*node)));
  const std::uint16_t port4 = node->local_addr().port;
  const std::uint16_t port6 = local_addr6(core_of(*node))->port;
  std::weak_ptr<Node> weak = node;
  node.reset();
  // Expiry right after `reset` shows that neither receive loop keeps the node itself alive. The
  // sockets may close a little later on the runtime's threads, hence the polling below.
  EXPECT_TRUE(weak.expired());

  asio::io_context io;
  // Tries a port with a short-lived socket that closes again on return. The `error_code` overload
  // turns a port still in use into `false` instead of an exception, and `v6_only` keeps the IPv6
  // try independent of the IPv4 port.
  auto can_bind = [&](bool v6, std::uint16_t port) {
    udp::socket s(io);
    s.open(v6 ? udp::v6() : udp::v4());
    if (v6) s.set_option(asio::ip::v6_only(true));
    boost::system::error_code ec;
    s.bind(udp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                            : asio::ip::address(asio::ip::make_address("127.0.0.1")),
                         port),
           ec);
    return !ec;
  };
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  bool free4 = false;
  bool free6 = false;
  while (!(free4 && free6) && std::chrono::steady_clock::now() < deadline) {
    // Each result latches: once a port was seen free it is not tried again, so another process
    // taking it later cannot undo the finding.
    free4 = free4 || can_bind(false, port4);
    free6 = free6 || can_bind(true, port6);
    if (!(free4 && free6)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(free4);
  EXPECT_TRUE(free6);
}

TEST(ConnectErrorText, EveryKindHasItsText) {
  using namespace connect_error;
  struct Case {
    ConnectError error;
    std::string text;
  };
  // The ids 42, 7 and 9 must reappear in their texts. `RelayAuthRequired` gets two different
  // flags, so swapping them would show. `Io` passes on the message of the error code it wraps.
  const Case cases[] = {
      {NotRegistered{}, std::string(kNotRegisteredText)},
      {RelayTimeout{}, std::string(kRelayTimeoutText)},
      {IncompatibleVersion{}, std::string(kIncompatibleVersionText)},
      {TargetUnreachable{42}, "target 42 could not be reached via the relay"},
      {DirectFailed{}, std::string(kDirectFailedText)},
      {IdentityChanged{7}, "identity behind 7 changed — the pinned key no longer matches"},
      {RelayAuthRequired{true, false}, "relay requires authentication (password: true, 2FA: false)"},
      {RelayAuthFailed{}, std::string(kRelayAuthFailedText)},
      {Downgrade{9},
       "the host 9 answered with an old protocol version, but it uses v6 — the connection was refused"},
      {Io{std::make_error_code(std::errc::connection_refused)},
       std::make_error_code(std::errc::connection_refused).message()},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error_text(c.error), c.text);
}

// Accepted forms must print back unchanged, including the scope id in `%2`. Rejected are a missing
// port, IPv6 without brackets, a host name, and 70000, which is above the largest port, 65535.
TEST(SocketAddressText, ParsesAndPrintsNumericForms) {
  for (const char* text : {"127.0.0.1:5", "[::1]:5", "[fe80::1%2]:4000"}) {
    auto a = SocketAddress::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), text);
  }
  for (const char* text : {"127.0.0.1", "::1:5", "[::1]", "host:5", "127.0.0.1:70000"})
    EXPECT_FALSE(SocketAddress::parse(text)) << text;
  EXPECT_TRUE(SocketAddress::parse("[::ffff:10.0.0.5]:1")->is_v4_mapped());
  EXPECT_FALSE(SocketAddress::parse("[::1]:1")->is_v4_mapped());
}

using kestrune::testing::ThreadNetns;

// Marks travel datagram by datagram: one to a LAN peer carries the
// audio/video DSCP, the relay's next one from the same socket carries none.
TEST_F(NodeSockets, LanDatagramsAreMarkedAndTheNextRelayDatagramIsNot) {
  // The namespace is entered before the sockets and `own_rt` are made, because sockets and new
  // threads belong to the namespace of the thread that creates them. The fixture's `rt` was built
  // earlier, outside it, so this test does not use it.
  ThreadNetns netns;
  if (!netns.entered()) GTEST_SKIP() << "no network namespace of our own: " << netns.error();
  if (!(run_ip({"link", "set", "lo", "up"}) && run_ip({"addr", "add", "10.77.1.1/24", "dev", "lo"}) &&
        run_ip({"addr", "add", "10.77.1.2/24", "dev", "lo"})))
    GTEST_SKIP() << "no private IPv4 address on the namespace's loopback";
  TosSocket lan("10.77.1.2");
  TosSocket relay_socket("127.0.0.1");
  ASSERT_TRUE(lan.ok() && relay_socket.ok());
  ScopedEnv qos_on(qos::kQosEnv, nullptr);
  runtime::Runtime own_rt{1, 1};
  // Bound to the wildcard address, one socket can send to both the LAN peer and the loopback
  // relay.
  auto node = Node::bind("qos-node", {}, SocketAddress::v4({0, 0, 0, 0}, 0), relay_socket.addr(), identity_of(7),
                         NetworkMode::Auto, NodeContext{.runtime = &own_rt});
  ASSERT_TRUE(node) << node.error().message();
  const Bytes payload = {1, 2, 3};
  auto send = [&](const SocketAddress& to) { return static_cast<bool>(run(own_rt, node.value()->send_to(to, payload))); };
  // DSCP fills the upper six bits of the TOS byte, hence the shift by two: a DSCP of 40 would
  // arrive as 160.
  const std::string marked = std::to_string(*platform::qos::dscp_for(platform::qos::kTrafficAudioVideo) << 2);
  ASSERT_TRUE(send(lan.addr()));
  EXPECT_EQ(lan.next_tos(), marked);
  ASSERT_TRUE(send(relay_socket.addr()));
  // "0" proves that an unmarked datagram arrived; a lost one would give "none".
  EXPECT_EQ(relay_socket.next_tos(), "0");
  // The second round shows that an unmarked datagram does not switch marking off for the next LAN
  // one, and that the mark again does not carry over to the relay.
  ASSERT_TRUE(send(lan.addr()));
  EXPECT_EQ(lan.next_tos(), marked);
  ASSERT_TRUE(send(relay_socket.addr()));
  EXPECT_EQ(relay_socket.next_tos(), "0");
}

}  // namespace
}  // namespace kestrune::core::connection
