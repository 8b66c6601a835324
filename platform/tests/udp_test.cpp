/*
 * Runs the UDP socket layer over real loopback sockets: text endpoints, single and batched
 * receives, timeouts, cut datagrams and repeated binds. Most tests bind two sockets to ports the
 * system picks, ask the receiver for its address, and send to it from the other. Receive timeouts
 * are set before a call that may wait, so a lost datagram fails a test instead of hanging it. The
 * bind test replaces the waiting with hooks, which lets it count tries and free the port at a
 * chosen moment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "platform/udp.hpp"

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so tests don't collide; the caller then reads the
// real one with local_endpoint(). The socket is of the address's own family and belongs to the
// caller.
std::unique_ptr<UdpSocket> bound(IpAddress at, std::uint16_t port = 0) {
  auto s = open_udp(at.family);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE((*s)->bind({at, port}).ok());
  return std::move(s).value();
}

TEST(UdpEndpoint, ParseAndPrint) {
  EXPECT_EQ(IpEndpoint::parse("127.0.0.1:5004")->to_string(), "127.0.0.1:5004");
  EXPECT_EQ(IpEndpoint::parse("[::1]:9")->to_string(), "[::1]:9");
  // Each text breaks one rule: no port, an empty port, a port one above the 16-bit limit, IPv6
  // without brackets, IPv4 with them, no colon after the bracket, a name in place of an address,
  // and a sign before the port.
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
    // The bound is a quarter of the 1 MiB asked for, as the system may grant less.
    EXPECT_GE(*a->recv_buffer(), 1 << 18);  // granted size, capped by the system
    ASSERT_TRUE(b->send_to(as_bytes("hello"), to).ok());

    Bytes buf(64);
    ASSERT_TRUE(a->set_recv_timeout(2s).ok());
    auto got = a->recv_from(buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(as_text(ByteView(buf.data(), got->size)), "hello");
    // The sender never called connect; its address comes with the datagram and must be the one it
    // was bound to.
    EXPECT_EQ(got->from, *b->local_endpoint());

    // The queue is empty now, so a short wait is enough to see the timeout.
    ASSERT_TRUE(a->set_recv_timeout(20ms).ok());
    auto timed_out = a->recv_from(buf);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_TRUE(timed_out.error().is_timeout());

    ASSERT_TRUE(a->set_non_blocking(true).ok());
    auto empty = a->recv_from(buf);
    ASSERT_FALSE(empty.ok());
    // The same empty queue, but without waiting the error kind is WouldBlock.
    EXPECT_EQ(empty.error().kind, NetErrorKind::WouldBlock);

    // Fixes the peer, so send() needs no address.
    ASSERT_TRUE(b->connect(to).ok());
    ASSERT_TRUE(b->send(as_bytes("again")).ok());
    // Waiting has to be switched on again before the next receive, and the timeout raised from the
    // 20 ms set above.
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
  // Around the 8-byte buffer: 8 fits exactly and 9 is one too many. The 3 after it shows that the
  // cut flag doesn't stick from the call before.
  for (const Case c : {Case{8, false}, Case{9, true}, Case{3, false}, Case{2049, true}}) {
    ASSERT_TRUE(b->send_to(Bytes(c.size, 7), to).ok());
    auto got = a->recv_from(buf);
    ASSERT_TRUE(got.ok());
    // The size is what was stored, not what was sent: 2049 bytes sent report 8.
    EXPECT_EQ(got->size, std::min<std::size_t>(c.size, buf.size())) << c.size;
    EXPECT_EQ(got->truncated, c.truncated) << c.size;
  }
}

// Slots over one buffer, `size` bytes each.
struct Slots {
  // Slot i covers bytes i * size up to (i + 1) * size. The spans point into area, so it must not
  // be resized, and a copy of this struct would still point into the original. area is declared
  // first because members are built in that order.
  Slots(std::size_t count, std::size_t size) : area(count * size), slots(count) {
    for (std::size_t i = 0; i < count; ++i) slots[i].buffer = std::span(area).subspan(i * size, size);
  }
  Bytes area;
  std::vector<ReceiveSlot> slots;
};

TEST(UdpSocket, BatchReceiveWaitsForTheFirstAndTakesOnlyWhatIsQueued) {
  auto a = bound(IpAddress::loopback_v4());
  auto b = bound(IpAddress::loopback_v4());
  const IpEndpoint to = *a->local_endpoint();
  ASSERT_TRUE(a->set_recv_timeout(20ms).ok());
  Slots s(2, 8);

  // With nothing queued, the batch call obeys the receive timeout like a single receive.
  auto timed_out = a->recv_batch(s.slots);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().is_timeout());

  // Queued before the call: as many as there are slots, in order, each
  // with its length, a cut one said to be.
  for (const std::size_t size : {3u, 9u, 5u}) ASSERT_TRUE(b->send_to(Bytes(size, static_cast<std::uint8_t>(size)), to).ok());
  auto first = a->recv_batch(s.slots);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.value(), 2u);
  EXPECT_EQ(s.slots[0].got.size, 3u);
  EXPECT_FALSE(s.slots[0].got.truncated);
  EXPECT_EQ(s.slots[0].got.from, *b->local_endpoint());
  EXPECT_EQ(s.slots[1].got.size, 8u);
  EXPECT_TRUE(s.slots[1].got.truncated);
  // Byte 8 is where the second slot begins, and 9 is the fill of the second datagram.
  EXPECT_EQ(s.area[8], 9);
  // The third datagram was left in the queue by the full first batch, not lost.
  auto rest = a->recv_batch(s.slots);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest.value(), 1u);  // no wait for a second one
  EXPECT_EQ(s.slots[0].got.size, 5u);

  // One sent while the call waits is taken.
  ASSERT_TRUE(a->set_recv_timeout(5s).ok());
  // The delay lets the main thread reach its wait first; 5 s leaves ample room for the send.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    (void)b->send_to(Bytes(4, 4), to);
  });
  auto waited = a->recv_batch(s.slots);
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the process.
  later.join();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited.value(), 1u);
  EXPECT_EQ(s.slots[0].got.size, 4u);
}

// A socket without a batch call of its own (a wrapper) takes one datagram per call.
class OnlyRecvFrom final : public UdpSocket {
 public:
  // Owns the wrapped socket. Every call is passed on as it is, and recv_batch is left out on
  // purpose, so the base class's own version runs.
  explicit OnlyRecvFrom(std::unique_ptr<UdpSocket> inner) : inner_(std::move(inner)) {}
  IpFamily family() const override { return inner_->family(); }
  Result<void, NetError> bind(const IpEndpoint& e) override { return inner_->bind(e); }
  Result<void, NetError> connect(const IpEndpoint& e) override { return inner_->connect(e); }
  Result<IpEndpoint, NetError> local_endpoint() const override { return inner_->local_endpoint(); }
  Result<std::size_t, NetError> send(ByteView d) override { return inner_->send(d); }
  Result<std::size_t, NetError> send_to(ByteView d, const IpEndpoint& to) override { return inner_->send_to(d, to); }
  Result<Received, NetError> recv_from(std::span<std::uint8_t> b) override { return inner_->recv_from(b); }
  Result<void, NetError> set_recv_timeout(std::chrono::microseconds t) override { return inner_->set_recv_timeout(t); }
  Result<void, NetError> set_send_timeout(std::chrono::microseconds t) override { return inner_->set_send_timeout(t); }
  Result<void, NetError> set_recv_buffer(int n) override { return inner_->set_recv_buffer(n); }
  Result<int, NetError> recv_buffer() const override { return inner_->recv_buffer(); }
  Result<void, NetError> set_send_buffer(int n) override { return inner_->set_send_buffer(n); }
  Result<int, NetError> send_buffer() const override { return inner_->send_buffer(); }
  Result<void, NetError> set_traffic_class(std::uint8_t v) override { return inner_->set_traffic_class(v); }
  Result<void, NetError> set_non_blocking(bool on) override { return inner_->set_non_blocking(on); }

 private:
  std::unique_ptr<UdpSocket> inner_;
};

TEST(UdpSocket, BatchReceiveOfASocketWithoutOneTakesOneAtATime) {
  OnlyRecvFrom a(bound(IpAddress::loopback_v4()));
  auto b = bound(IpAddress::loopback_v4());
  const IpEndpoint to = *a.local_endpoint();
  ASSERT_TRUE(a.set_recv_timeout(2s).ok());
  ASSERT_TRUE(b->send_to(Bytes(6, 1), to).ok());
  ASSERT_TRUE(b->send_to(Bytes(7, 2), to).ok());
  // Four slots for two queued datagrams: room for both at once, yet each call must return 1.
  Slots s(4, 16);
  for (const std::size_t size : {6u, 7u}) {
    auto got = a.recv_batch(s.slots);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value(), 1u);
    EXPECT_EQ(s.slots[0].got.size, size);
  }
  ASSERT_TRUE(a.set_recv_timeout(20ms).ok());
  auto none = a.recv_batch(s.slots);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_timeout());
  // No slots means nothing to wait for: the answer is 0 and not a timeout error.
  EXPECT_EQ(a.recv_batch({}).value(), 0u);
}

TEST(UdpSocket, BindRetriesReportEveryBusyTry) {
  // Keeps the port occupied until it is destroyed, so binds to `taken` fail in a known way.
  auto holder = bound(IpAddress::loopback_v4());
  const IpEndpoint taken = *holder->local_endpoint();
  std::vector<int> busy;
  int sleeps = 0;
  BindHooks hooks;
  hooks.busy = [&](int attempt, const NetError& e) {
    EXPECT_EQ(e.kind, NetErrorKind::AddressInUse);
    busy.push_back(attempt);
  };
  // Stands in for the real pause, so the 100 ms waits cost no time and can be counted.
  hooks.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  auto outcome = bind_udp_with_retries(taken, BindRetries{4, 100ms}, hooks);
  EXPECT_EQ(outcome.end, BindEnd::StillBusy);
  EXPECT_EQ(busy, (std::vector<int>{0, 1, 2, 3}));
  // Sleeps fall between tries only: four tries have three gaps, and none follows the last.
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(outcome.error.kind, NetErrorKind::AddressInUse);

  // Freed between tries: the next try binds.
  busy.clear();
  // Try 0 finds the port busy, the pause after it destroys the holder, and try 1 binds. That is
  // why busy holds just 0.
  hooks.sleep = [&](std::chrono::milliseconds) { holder.reset(); };
  outcome = bind_udp_with_retries(taken, BindRetries{4, 100ms}, hooks);
  EXPECT_EQ(outcome.end, BindEnd::Bound);
  ASSERT_TRUE(outcome.socket);
  EXPECT_EQ(*outcome.socket->local_endpoint(), taken);
  EXPECT_EQ(busy, (std::vector<int>{0}));

  // A stop request gives an end of its own, so a caller can tell it from running out of tries.
  hooks.stop = [] { return true; };
  EXPECT_EQ(bind_udp_with_retries(taken, {}, hooks).end, BindEnd::Stopped);
}

}  // namespace
}  // namespace kestrune::platform
