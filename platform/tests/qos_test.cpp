#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/qos.hpp"
#include "platform/sim/qos.hpp"

namespace kestrune::platform::qos {
namespace {

// The DSCP value takes the upper six bits of the TOS or traffic class byte, hence the shift by
// two: 40 becomes 160.
constexpr int kAudioVideoTos = 40 << 2;

// A UDP socket bound to a loopback port, closed at the end.
class LoopbackSocket {
 public:
  // A failed socket or bind leaves fd_ at -1, which ok() reports, so a test can skip where a
  // family is not available. The port stays 0 in both addresses, so the kernel picks a free one.
  explicit LoopbackSocket(Family family) : family_(family) {
    fd_ = ::socket(family == Family::V4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (family == Family::V4) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    } else {
      // Must come before the bind, as Linux refuses to change this option on a bound socket.
      int on = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    }
  }
  ~LoopbackSocket() { close(); }
  // May be called more than once: fd_ goes to -1, so the destructor does not close a number that
  // may by then belong to another socket.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Passes the descriptor on without giving it up; this object still closes it.
  Socket handle() const { return Socket{fd_, family_}; }

  // What the socket would put on its next plain datagram. If the option can't be read the answer
  // stays -1, which equals no mark the tests expect.
  int mark() const {
    int v = -1;
    socklen_t len = sizeof v;
    if (family_ == Family::V4) ::getsockopt(fd_, IPPROTO_IP, IP_TOS, &v, &len);
    else ::getsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &v, &len);
    return v;
  }
  // Gives the socket a mark from outside the flows, so a test can see whether they keep or restore
  // it.
  void set_mark(int v) {
    if (family_ == Family::V4) ::setsockopt(fd_, IPPROTO_IP, IP_TOS, &v, sizeof v);
    else ::setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &v, sizeof v);
  }

  // Sends one datagram to itself and answers the mark it arrived with.
  std::optional<int> mark_on_the_wire() {
    // Asks the kernel to deliver the mark beside each datagram. The setting stays on for the
    // socket's life, and next_mark finds nothing without it.
    int on = 1;
    if (family_ == Family::V4) ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    else ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
    // Large enough for either family. The address is asked of the kernel, because the port was
    // chosen at bind.
    sockaddr_storage self{};
    socklen_t len = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    const char ping[] = "ping";
    if (::sendto(fd_, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&self), len) < 0) return std::nullopt;
    return next_mark();
  }

  // The socket's own address as a flow destination.
  Address self() const {
    // The address bytes are copied as they are, in network order; only the port is turned into
    // host order.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (family_ == Family::V4) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      std::array<std::uint8_t, 4> ip{};
      std::memcpy(ip.data(), &v4->sin_addr, 4);
      return Address::v4(ip, ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &v6->sin6_addr, 16);
    return Address::v6(ip, ntohs(v6->sin6_port));
  }

  // The mark of the next datagram that arrives (after mark_on_the_wire asked for marks).
  std::optional<int> next_mark() {
    timeval tv{2, 0};  // bounded: loopback delivers at once
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    // Aligned because the CMSG macros read the headers in place within this buffer.
    alignas(cmsghdr) char control[64];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A timeout gives nullopt, and so does a datagram that carried no mark.
    if (::recvmsg(fd_, &msg, 0) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      // The two families deliver the mark in different sizes: IPv4 as a single byte, IPv6 as an
      // int. Reading an int here would take in bytes that are not part of the value.
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return int{*CMSG_DATA(c)};
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        return v;
      }
    }
    return std::nullopt;
  }

 private:
  Family family_;
  int fd_ = -1;
};

// Serves only as a flow's destination; the tests send nothing to it. For IPv6, setting the last
// byte to 1 gives ::1.
Address loopback_dest(Family f) {
  if (f == Family::V4) return Address::v4({127, 0, 0, 1}, 9);
  std::array<std::uint8_t, 16> ip{};
  ip[15] = 1;
  return Address::v6(ip, 9);
}

// Carries no state of its own. It lets each TEST_P below run once per address family.
class LinuxFlows : public ::testing::TestWithParam<Family> {};

TEST_P(LinuxFlows, FlowsMarkTheSocketAndTheLastOneRestoresIt) {
  LoopbackSocket sock(GetParam());
  if (!sock.ok()) GTEST_SKIP() << "no loopback socket of this family";
  // A starting mark other than 0 tells "restored" from "cleared": a flow that merely reset the
  // socket would leave 0 and fail at the end.
  sock.set_mark(0x20);

  auto& flows = os_flows();
  ASSERT_TRUE(flows.ensure_loaded().available);
  auto handle = flows.create_handle(1, 0);
  ASSERT_TRUE(handle) << handle.error().to_string();

  const auto dest = loopback_dest(GetParam());
  auto first = flows.add_socket_to_flow(*handle, sock.handle(), dest, kTrafficAudioVideo, kFlowNonAdaptive);
  ASSERT_TRUE(first) << first.error().to_string();
  // Only the port differs, which is enough for a second flow on the same socket with an id of its
  // own.
  auto other = dest;
  other.port = 10;
  auto second = flows.add_socket_to_flow(*handle, sock.handle(), other, kTrafficAudioVideo, kFlowNonAdaptive);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(*first, 0u);
  EXPECT_NE(*first, *second);

  EXPECT_EQ(sock.mark(), kAudioVideoTos);
  // The option alone shows what was asked for; this shows what a datagram really carries.
  EXPECT_EQ(sock.mark_on_the_wire(), kAudioVideoTos);

  ASSERT_TRUE(flows.remove_socket_from_flow(*handle, sock.handle(), *first, 0));
  EXPECT_EQ(sock.mark(), kAudioVideoTos);  // the other flow still lives
  // An id is used up once removed, and a second removal must not count against the other flow.
  EXPECT_FALSE(flows.remove_socket_from_flow(*handle, sock.handle(), *first, 0));
  ASSERT_TRUE(flows.remove_socket_from_flow(*handle, sock.handle(), *second, 0));
  // No flow is left, so the mark from before the first one is back.
  EXPECT_EQ(sock.mark(), 0x20);
  flows.close_handle(*handle);
}

// An IPv6 socket that sends to a mapped address sends IPv4 packets, which take their mark from
// IP_TOS and not from the traffic class. Both options must therefore be set, and both put back.
TEST(LinuxFlowsDualStack, MappedDestinationsAlsoTakeTheIpv4Mark) {
  LoopbackSocket sock(Family::V6);
  if (!sock.ok()) GTEST_SKIP() << "no IPv6 loopback";
  auto& flows = os_flows();
  auto handle = flows.create_handle(1, 0).value();
  std::array<std::uint8_t, 16> mapped{};
  // Bytes 10 and 11 at 0xff with 127 and 1 further on give ::ffff:127.0.0.1.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[15] = 1;
  ASSERT_TRUE(flows.add_socket_to_flow(handle, sock.handle(), Address::v6(mapped, 9), kTrafficAudioVideo, 0));
  int tos = -1;
  socklen_t len = sizeof tos;
  // Read directly, since mark() looks only at the traffic class of an IPv6 socket.
  ASSERT_EQ(::getsockopt(sock.fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, kAudioVideoTos);
  EXPECT_EQ(sock.mark(), kAudioVideoTos);
  // The flow is not removed first: closing the handle has to end it and restore both options.
  flows.close_handle(handle);
  ASSERT_EQ(::getsockopt(sock.fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, 0);
  EXPECT_EQ(sock.mark(), 0);
}

// Datagram flows leave the socket alone; send_marked marks its one datagram
// and the socket's next plain one goes out as before.
TEST_P(LinuxFlows, DatagramFlowsMarkOnlyTheDatagramsSentMarked) {
  LoopbackSocket sock(GetParam());
  if (!sock.ok()) GTEST_SKIP() << "no loopback socket of this family";
  auto& flows = datagram_flows();
  auto handle = flows.create_handle(1, 0);
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto flow = flows.add_socket_to_flow(*handle, sock.handle(), sock.self(), kTrafficAudioVideo, kFlowNonAdaptive);
  ASSERT_TRUE(flow) << flow.error().to_string();
  EXPECT_NE(*flow, 0u);
  // Adding the flow must not touch the socket, unlike with os_flows().
  EXPECT_EQ(sock.mark(), 0);
  // Also turns on mark reporting, which next_mark further down depends on.
  EXPECT_EQ(sock.mark_on_the_wire(), 0);

  const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
  // Takes the unshifted DSCP value: 40 goes in here and 160 is read from the datagram.
  auto sent = send_marked(sock.handle(), sock.self(), ping, sizeof ping, *dscp_for(kTrafficAudioVideo));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(*sent, sizeof ping);
  EXPECT_EQ(sock.next_mark(), kAudioVideoTos);
  // The mark belonged to that one datagram, so the option is still 0 and the next plain send goes
  // out unmarked.
  EXPECT_EQ(sock.mark(), 0);
  EXPECT_EQ(sock.mark_on_the_wire(), 0);

  ASSERT_TRUE(flows.remove_socket_from_flow(*handle, sock.handle(), *flow, 0));
  flows.close_handle(*handle);
}

INSTANTIATE_TEST_SUITE_P(Families, LinuxFlows, ::testing::Values(Family::V4, Family::V6),
                         [](const auto& info) { return info.param == Family::V4 ? "V4" : "V6"; });

TEST(LinuxFlowErrors, AnswerTheSystemsReasons) {
  auto& flows = os_flows();
  (void)flows.ensure_loaded();
  // The first answer is dropped because an earlier test in the same process may already have done
  // the loading. Only the second call has a known result.
  EXPECT_FALSE(flows.ensure_loaded().loaded_now);
  EXPECT_EQ(flows.create_handle(2, 0).error().code, EINVAL);

  auto handle = flows.create_handle(1, 0).value();
  LoopbackSocket sock(Family::V4);
  ASSERT_TRUE(sock.ok());
  const auto dest = loopback_dest(Family::V4);

  // Each call from here on has one wrong argument, so its code can be traced to that argument:
  // first an unknown handle, then an unknown traffic type, then a destination of the other family.
  EXPECT_EQ(flows.add_socket_to_flow(handle + 1000, sock.handle(), dest, kTrafficAudioVideo, 0).error().code, EINVAL);
  EXPECT_EQ(flows.add_socket_to_flow(handle, sock.handle(), dest, 99, 0).error().code, EINVAL);
  EXPECT_EQ(flows.add_socket_to_flow(handle, sock.handle(), loopback_dest(Family::V6), kTrafficAudioVideo, 0)
                .error()
                .code,
            EAFNOSUPPORT);
  // A pipe end is an open descriptor that is not a socket, which gives ENOTSOCK. Once closed, the
  // same number gives EBADF, as nothing is opened in between.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(flows.add_socket_to_flow(handle, Socket{pipe_fds[0], Family::V4}, dest, kTrafficAudioVideo, 0)
                .error()
                .code,
            ENOTSOCK);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  auto bad = flows.add_socket_to_flow(handle, Socket{pipe_fds[0], Family::V4}, dest, kTrafficAudioVideo, 0);
  EXPECT_EQ(bad.error().code, EBADF);
  EXPECT_NE(bad.error().to_string().find("(os error 9)"), std::string::npos);
  EXPECT_EQ(flows.remove_socket_from_flow(handle, sock.handle(), 12345, 0).error().code, ENOENT);
  EXPECT_EQ(sock.mark(), 0);  // nothing failed half-way
  flows.close_handle(handle);
}

TEST(LinuxFlowErrors, AReusedDescriptorIsLeftAlone) {
  auto& flows = os_flows();
  auto handle = flows.create_handle(1, 0).value();
  // Held in an optional so that reset() can close it in mid-test while its flow is still on
  // record.
  auto first = std::make_optional<LoopbackSocket>(Family::V4);
  ASSERT_TRUE(first->ok());
  const int fd = first->fd();
  ASSERT_TRUE(flows.add_socket_to_flow(handle, first->handle(), loopback_dest(Family::V4), kTrafficAudioVideo, 0));
  first.reset();

  // The kernel hands out the lowest free descriptor, so this socket normally gets the number just
  // closed.
  LoopbackSocket next(Family::V4);
  ASSERT_TRUE(next.ok());
  next.set_mark(0x20);
  if (next.fd() != fd) GTEST_LOG_(INFO) << "descriptor not reused; the check still runs";
  // A restore that went by the number alone would write the dead socket's old mark over the 0x20
  // of the new one.
  flows.close_handle(handle);  // drops the dead socket's flow
  EXPECT_EQ(next.mark(), 0x20);
}

TEST(QosAddress, Text) {
  struct Case {
    Address a;
    const char* text;
  };
  // A scope of 0 is left out of the text; 3 is printed as %3 inside the brackets.
  auto v6 = [](std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t scope = 0) {
    return Address::v6(ip, port, 0, scope);
  };
  // The IPv6 rows cover the shortening of zeros. The longest run of zero groups becomes "::", so
  // 1:0:0:2:0:0:0:3 prints as 1:0:0:2::3. Of two equal runs the first is taken, and a single zero
  // group is written out. A mapped address keeps its last four bytes in dotted form.
  const Case cases[] = {
      {Address::v4({192, 168, 1, 20}, 9000), "192.168.1.20:9000"},
      {Address::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9000, 3), "[fe80::1%3]:9000"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5), "[::1]:5"},
      {v6({}, 0), "[::]:0"},
      {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 1), "[2001:db8::1:0:0:1]:1"},
      {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 1), "[2001:db8:0:1:1:1:1:1]:1"},
      {v6({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}, 1), "[1:0:0:2::3]:1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1}, 7), "[::ffff:192.168.1.1]:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.to_string(), c.text);
}

TEST(QosDscp, TrafficTypes) {
  EXPECT_EQ(dscp_for(kTrafficBestEffort), 0);
  EXPECT_EQ(dscp_for(kTrafficAudioVideo), 40);
  // A type without a value gives nullopt, not 0, because 0 is the real answer for best effort.
  EXPECT_EQ(dscp_for(6), std::nullopt);
}

using sim::RecordingFlows;

TEST(SimFlows, RecordsCallsAndFailsOnDemand) {
  RecordingFlows flows;
  const Socket s{5, Family::V4};
  const auto a = Address::v4({192, 168, 1, 20}, 1), b = Address::v4({192, 168, 1, 21}, 1);
  EXPECT_FALSE(flows.create_handle(1, 0));  // not loaded yet
  auto first = flows.ensure_loaded();
  EXPECT_TRUE(first.available);
  EXPECT_TRUE(first.loaded_now);
  EXPECT_FALSE(flows.ensure_loaded().loaded_now);

  auto h = flows.create_handle(1, 0).value();
  // The failure is tied to destination b, so the adds for a before and after it still succeed.
  flows.fail_add_for(b, Error{13, "Permission denied"});
  auto fa = flows.add_socket_to_flow(h, s, a, kTrafficAudioVideo, kFlowNonAdaptive).value();
  EXPECT_EQ(flows.add_socket_to_flow(h, s, b, kTrafficAudioVideo, kFlowNonAdaptive).error().code, 13);
  auto fa2 = flows.add_socket_to_flow(h, s, a, kTrafficAudioVideo, kFlowNonAdaptive).value();
  // The same socket and destination added twice make two flows, each with its own id.
  EXPECT_NE(fa, fa2);
  // The refused add leaves no flow behind, though it is still counted as a call below.
  EXPECT_EQ(flows.live_flows(), 2u);
  // The id is right but the socket is not, and both must match for a removal.
  EXPECT_FALSE(flows.remove_socket_from_flow(h, Socket{6, Family::V4}, fa, 0));
  EXPECT_TRUE(flows.remove_socket_from_flow(h, s, fa, 0));
  flows.close_handle(h);
  // One flow was removed by hand; closing the handle dropped the other.
  EXPECT_EQ(flows.live_flows(), 0u);
  EXPECT_EQ(flows.open_handles(), 0u);
  EXPECT_EQ(flows.count(RecordingFlows::Op::AddSocketToFlow), 3u);
  EXPECT_EQ(flows.calls().back().op, RecordingFlows::Op::CloseHandle);

  RecordingFlows missing;
  // Set before ensure_loaded, whose answer then carries this error instead of failing as a call.
  missing.make_missing(Error{2, "No such file or directory"});
  auto m = missing.ensure_loaded();
  EXPECT_FALSE(m.available);
  ASSERT_TRUE(m.load_error);
  EXPECT_EQ(m.load_error->code, 2);

  RecordingFlows refusing;
  // Here loading works and the refusal comes one step later, at the handle.
  refusing.fail_create_handle(Error{5, "Input/output error"});
  (void)refusing.ensure_loaded();
  EXPECT_EQ(refusing.create_handle(1, 0).error().code, 5);
}

}  // namespace
}  // namespace kestrune::platform::qos
