#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <cstring>
#include <span>
#include <vector>

#include "platform/datagram_batch.hpp"

namespace kestrune::platform {
namespace {

// A UDP socket bound to the loopback address of the family, port chosen by the system.
struct Loopback {
  int fd = -1;
  SocketAddress addr;
  explicit Loopback(bool v6) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = in6addr_loopback;
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *s4;
    }
    ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    if (v6) {
      addr = SocketAddress::loopback_v6(ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port));
    } else {
      addr = SocketAddress::loopback_v4(ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
    }
    sa = ss;
    sa_len = len;
  }
  ~Loopback() {
    if (fd >= 0) ::close(fd);
  }
  void send_to(const Loopback& to, std::size_t size, std::uint8_t fill) const {
    const std::vector<std::uint8_t> bytes(size, fill);
    ASSERT_EQ(::sendto(fd, bytes.data(), size, 0, reinterpret_cast<const sockaddr*>(&to.sa), to.sa_len),
              static_cast<ssize_t>(size));
  }
  bool ok = false;
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
};

// Datagrams of the given sizes, each with bytes of its own.
std::vector<std::vector<std::uint8_t>> patterned(std::span<const std::size_t> sizes) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> d(sizes[i]);
    for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(i * 31 + k);
    datagrams.push_back(std::move(d));
  }
  return datagrams;
}

// All of them through send_batch, in as many calls as it takes.
void send_all(const Loopback& tx, const Loopback& rx, const std::vector<std::vector<std::uint8_t>>& datagrams) {
  const std::vector<ByteView> views(datagrams.begin(), datagrams.end());
  std::size_t sent = 0;
  for (int calls = 0; sent < views.size() && calls < 100; ++calls) {
    auto n = send_batch(tx.fd, rx.addr, std::span(views).subspan(sent));
    ASSERT_TRUE(n.ok()) << n.error().message();
    sent += n.value();
  }
  ASSERT_EQ(sent, views.size());
}

// Datagrams from two senders in the order sent, each whole in its own slot
// with its sender; a batch takes no more than it has slots; an empty queue
// answers would-block; a datagram longer than its slot says so.
TEST(DatagramBatch, TakesQueuedDatagramsInOrderWithTheirSenders) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Loopback rx(v6);
    Loopback a(v6);
    Loopback b(v6);
    if (!rx.ok || !a.ok || !b.ok) GTEST_SKIP() << "no loopback socket of this family here";

    a.send_to(rx, 1, 0x11);
    b.send_to(rx, 1216, 0x22);
    a.send_to(rx, 9000, 0x33);
    std::vector<std::vector<std::uint8_t>> areas(2, std::vector<std::uint8_t>(65536));
    std::array<DatagramSlot, 2> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = areas[i];

    auto first = receive_batch(rx.fd, slots);
    ASSERT_TRUE(first.ok()) << first.error().message();
    ASSERT_EQ(first.value(), 2u);
    EXPECT_EQ(slots[0].size, 1u);
    EXPECT_EQ(slots[0].buffer[0], 0x11);
    EXPECT_EQ(slots[0].from, a.addr);
    EXPECT_EQ(slots[1].size, 1216u);
    EXPECT_EQ(slots[1].buffer[1215], 0x22);
    EXPECT_EQ(slots[1].from, b.addr);
    EXPECT_FALSE(slots[0].truncated || slots[1].truncated);

    auto second = receive_batch(rx.fd, slots);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second.value(), 1u);
    EXPECT_EQ(slots[0].size, 9000u);
    EXPECT_EQ(slots[0].from, a.addr);

    auto empty = receive_batch(rx.fd, slots);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), std::errc::resource_unavailable_try_again);

    b.send_to(rx, 100, 0x44);
    std::array<std::uint8_t, 10> small{};
    std::array<DatagramSlot, 1> one{DatagramSlot{.buffer = small}};
    auto cut = receive_batch(rx.fd, one);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(one[0].size, small.size());
    EXPECT_TRUE(one[0].truncated);
    EXPECT_EQ(small[9], 0x44);
  }
}

// Many datagrams to one address in as few calls as the system allows: all
// arrive whole and in order; more than one call's worth goes in parts; an
// address the socket may not send to is refused at the first datagram.
TEST(DatagramBatch, SendsDatagramsInOrderToOneAddress) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Loopback rx(v6);
    Loopback tx(v6);
    if (!rx.ok || !tx.ok) GTEST_SKIP() << "no loopback socket of this family here";
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::size_t i = 0; i < 100; ++i) datagrams.emplace_back(1 + i * 13, static_cast<std::uint8_t>(i));
    std::vector<ByteView> views(datagrams.begin(), datagrams.end());

    std::size_t sent = 0;
    int calls = 0;
    while (sent < views.size() && calls < 100) {
      auto n = send_batch(tx.fd, rx.addr, std::span(views).subspan(sent));
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_GE(n.value(), 1u);
      sent += n.value();
      ++calls;
    }
    EXPECT_EQ(sent, views.size());
    EXPECT_LT(calls, 10);

    std::vector<std::uint8_t> area(65536);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      std::array<DatagramSlot, 1> one{DatagramSlot{.buffer = area}};
      auto got = receive_batch(rx.fd, one);
      ASSERT_TRUE(got.ok()) << i;
      ASSERT_EQ(one[0].size, datagrams[i].size()) << i;
      EXPECT_EQ(area[0], static_cast<std::uint8_t>(i));
      EXPECT_EQ(one[0].from, tx.addr);
    }
    EXPECT_EQ(send_batch(tx.fd, rx.addr, {}).value(), 0u);
  }
  Loopback tx(false);
  ASSERT_TRUE(tx.ok);
  const std::vector<std::uint8_t> bytes(10, 1);
  const std::array<ByteView, 2> two{ByteView(bytes), ByteView(bytes)};
  // Broadcast without SO_BROADCAST.
  auto refused = send_batch(tx.fd, SocketAddress::v4({255, 255, 255, 255}, 9), two);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), std::errc::permission_denied);
}

// Runs of one size go out as one segmented send where the system has it;
// the receiver still gets every datagram whole, separate and in order,
// whatever the pattern of sizes: equal runs, a shorter last one, a longer
// one breaking a run, empty datagrams, sizes too large to segment, and
// more than one run's worth of segments.
TEST(DatagramBatch, RunsOfOneSizeArriveAsSeparateDatagrams) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  auto repeat = [](std::size_t size, std::size_t n) { return std::vector<std::size_t>(n, size); };
  auto join = [](std::vector<std::vector<std::size_t>> parts) {
    std::vector<std::size_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"equal", repeat(1241, 40)},
      {"shorter last", join({repeat(1241, 7), {300}, repeat(1241, 5), {1}})},
      {"longer breaks the run", join({repeat(500, 4), {1247}, repeat(500, 3), {1247, 1247}})},
      {"empty ones", {100, 100, 0, 100, 0, 0, 100}},
      {"too large to segment", join({repeat(9000, 3), repeat(1453, 3), repeat(1452, 3)})},
      {"more than one run", repeat(1000, 64)},
  };
  for (const bool v6 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v6 ? "IPv6 " : "IPv4 ") + c.name);
      Loopback rx(v6);
      Loopback tx(v6);
      if (!rx.ok || !tx.ok) GTEST_SKIP() << "no loopback socket of this family here";
      int big = 8 << 20;
      ::setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      const auto datagrams = patterned(c.sizes);
      ASSERT_NO_FATAL_FAILURE(send_all(tx, rx, datagrams));
      std::vector<std::uint8_t> area(65536);
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        std::array<DatagramSlot, 1> one{DatagramSlot{.buffer = area}};
        auto got = receive_batch(rx.fd, one);
        ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
        ASSERT_EQ(one[0].size, datagrams[i].size()) << i;
        EXPECT_TRUE(std::equal(datagrams[i].begin(), datagrams[i].end(), area.begin())) << i;
        EXPECT_EQ(one[0].from, tx.addr);
      }
      std::array<DatagramSlot, 1> none{DatagramSlot{.buffer = area}};
      EXPECT_FALSE(receive_batch(rx.fd, none).ok()) << "nothing more than was sent";
    }
  }
}

// With coalescing on, a segmented run may arrive as one receive; the slot
// says where its datagrams part, and parting it gives back exactly what was
// sent, datagram by datagram, with a datagram of another size on its own.
TEST(DatagramBatch, CoalescedReceivesPartIntoTheDatagramsSent) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Loopback rx(v6);
    Loopback tx(v6);
    if (!rx.ok || !tx.ok) GTEST_SKIP() << "no loopback socket of this family here";
    if (!enable_receive_coalescing(rx.fd)) GTEST_SKIP() << "this system cannot coalesce received datagrams";
    const std::size_t sizes[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 300, 1200, 1200, 1200, 7};
    const auto datagrams = patterned(sizes);
    ASSERT_NO_FATAL_FAILURE(send_all(tx, rx, datagrams));

    std::vector<std::vector<std::uint8_t>> areas(4, std::vector<std::uint8_t>(65536));
    std::array<DatagramSlot, 4> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = areas[i];
    std::vector<std::vector<std::uint8_t>> got;
    bool joined = false;
    while (got.size() < datagrams.size()) {
      auto n = receive_batch(rx.fd, slots);
      ASSERT_TRUE(n.ok()) << "after " << got.size() << ": " << n.error().message();
      for (std::size_t i = 0; i < n.value(); ++i) {
        EXPECT_EQ(slots[i].from, tx.addr);
        EXPECT_FALSE(slots[i].truncated);
        joined = joined || datagram_count(slots[i]) > 1;
        for (std::size_t k = 0; k < datagram_count(slots[i]); ++k) {
          const auto d = datagram_at(slots[i], k);
          got.emplace_back(d.begin(), d.end());
        }
      }
    }
    EXPECT_EQ(got, datagrams);
    EXPECT_TRUE(joined) << "the runs were expected to arrive joined on loopback";
  }
}

// One datagram out to each family's loopback reaches it whole from the
// sender's address; a destination of the other family is the socket's error.
TEST(DatagramSend, ReachesItsDestinationFromTheSendingSocket) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Loopback rx(v6);
    Loopback tx(v6);
    if (!rx.ok || !tx.ok) GTEST_SKIP() << "no loopback socket of this family here";

    const std::vector<std::uint8_t> bytes(1260, 0x5a);
    auto sent = send_datagram(tx.fd, rx.addr, bytes);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(sent.value(), bytes.size());
    std::vector<std::uint8_t> area(65536);
    std::array<DatagramSlot, 1> slot{DatagramSlot{.buffer = area}};
    auto got = receive_batch(rx.fd, slot);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(slot[0].size, bytes.size());
    EXPECT_EQ(slot[0].buffer[1259], 0x5a);
    EXPECT_EQ(slot[0].from, tx.addr);

    const SocketAddress other = v6 ? SocketAddress::loopback_v4(rx.addr.port) : SocketAddress::loopback_v6(rx.addr.port);
    EXPECT_FALSE(send_datagram(tx.fd, other, bytes).ok());
  }
}

}  // namespace
}  // namespace kestrune::platform
