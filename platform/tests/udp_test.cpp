#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/udp.hpp"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<UdpSocket> bound(IpAddress at, std::uint16_t port = 0) {
  auto s = open_udp(at.family);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE((*s)->bind({at, port}).ok());
  return std::move(s).value();
}

TEST(UdpEndpoint, ParseAndPrint) {
  EXPECT_EQ(IpEndpoint::parse("127.0.0.1:5004")->to_string(), "127.0.0.1:5004");
  EXPECT_EQ(IpEndpoint::parse("[::1]:9")->to_string(), "[::1]:9");
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:9", "[127.0.0.1]:9", "[::1]9", "host:80",
                          "1.2.3.4:+5"}) {
    EXPECT_FALSE(IpEndpoint::parse(bad)) << bad;
  }
}

TEST(UdpSocket, SendReceiveTimeoutAndOptionsOnLoopback) {
  for (IpAddress loopback : {IpAddress::loopback_v4(), IpAddress::loopback_v6()}) {
    auto a = bound(loopback);
    auto b = bound(loopback);
    const IpEndpoint to = *a->local_endpoint();
    EXPECT_NE(to.port, 0);

    ASSERT_TRUE(b->set_traffic_class(0xB8).ok());
    ASSERT_TRUE(a->set_recv_buffer(1 << 20).ok());
    EXPECT_GE(*a->recv_buffer(), 1 << 18);  // granted size, capped by the system
    ASSERT_TRUE(b->send_to(as_bytes("hello"), to).ok());

    Bytes buf(64);
    ASSERT_TRUE(a->set_recv_timeout(2s).ok());
    auto got = a->recv_from(buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(as_text(ByteView(buf.data(), got->size)), "hello");
    EXPECT_EQ(got->from, *b->local_endpoint());

    ASSERT_TRUE(a->set_recv_timeout(20ms).ok());
    auto timed_out = a->recv_from(buf);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_TRUE(timed_out.error().is_timeout());

    ASSERT_TRUE(a->set_non_blocking(true).ok());
    auto empty = a->recv_from(buf);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, NetErrorKind::WouldBlock);

    ASSERT_TRUE(b->connect(to).ok());
    ASSERT_TRUE(b->send(as_bytes("again")).ok());
    ASSERT_TRUE(a->set_non_blocking(false).ok());
    ASSERT_TRUE(a->set_recv_timeout(2s).ok());
    got = a->recv_from(buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size, 5u);
  }
}

TEST(UdpSocket, ADatagramLongerThanTheBufferIsSaidToBeCut) {
  auto a = bound(IpAddress::loopback_v4());
  auto b = bound(IpAddress::loopback_v4());
  const IpEndpoint to = *a->local_endpoint();
  ASSERT_TRUE(a->set_recv_timeout(2s).ok());
  Bytes buf(8);
  struct Case {
    std::size_t size;
    bool truncated;
  };
  for (const Case c : {Case{8, false}, Case{9, true}, Case{3, false}, Case{2049, true}}) {
    ASSERT_TRUE(b->send_to(Bytes(c.size, 7), to).ok());
    auto got = a->recv_from(buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size, std::min<std::size_t>(c.size, buf.size())) << c.size;
    EXPECT_EQ(got->truncated, c.truncated) << c.size;
  }
}

TEST(UdpSocket, BindRetriesReportEveryBusyTry) {
  auto holder = bound(IpAddress::loopback_v4());
  const IpEndpoint taken = *holder->local_endpoint();
  std::vector<int> busy;
  int sleeps = 0;
  BindHooks hooks;
  hooks.busy = [&](int attempt, const NetError& e) {
    EXPECT_EQ(e.kind, NetErrorKind::AddressInUse);
    busy.push_back(attempt);
  };
  hooks.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  auto outcome = bind_udp_with_retries(taken, BindRetries{4, 100ms}, hooks);
  EXPECT_EQ(outcome.end, BindEnd::StillBusy);
  EXPECT_EQ(busy, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(outcome.error.kind, NetErrorKind::AddressInUse);

  // Freed between tries: the next try binds.
  busy.clear();
  hooks.sleep = [&](std::chrono::milliseconds) { holder.reset(); };
  outcome = bind_udp_with_retries(taken, BindRetries{4, 100ms}, hooks);
  EXPECT_EQ(outcome.end, BindEnd::Bound);
  ASSERT_TRUE(outcome.socket);
  EXPECT_EQ(*outcome.socket->local_endpoint(), taken);
  EXPECT_EQ(busy, (std::vector<int>{0}));

  hooks.stop = [] { return true; };
  EXPECT_EQ(bind_udp_with_retries(taken, {}, hooks).end, BindEnd::Stopped);
}

}  // namespace
}  // namespace kestrune::platform
