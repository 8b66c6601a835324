/*
 * Implements UDP sockets, the conversion between this program's endpoints and the kernel's address
 * structures, and host name lookup. open_udp makes the descriptor and hands it to a
 * LinuxUdpSocket, which closes it unless it has been released. Addresses pass through to_sockaddr
 * on the way in and from_sockaddr on the way out, which swap the port's byte order and copy the
 * address bytes as they are. System errors are returned as NetError values, and sends and receives
 * cut short by a signal start again.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/udp.hpp"

namespace kestrune::platform {
namespace {

// One batch receive takes at most this many datagrams.
constexpr std::size_t kMaxBatch = 64;

// Maps the codes that callers may want to tell apart; the others become Other and keep their
// number and text.
NetError os_error(int code) {
  NetError e;
  e.code = code;
  e.message = std::strerror(code);
  switch (code) {
    case EADDRINUSE: e.kind = NetErrorKind::AddressInUse; break;
    case EAGAIN: e.kind = NetErrorKind::WouldBlock; break;
    case ETIMEDOUT: e.kind = NetErrorKind::TimedOut; break;
    case ECONNREFUSED: e.kind = NetErrorKind::ConnectionRefused; break;
    case EINTR: e.kind = NetErrorKind::Interrupted; break;
    default: e.kind = NetErrorKind::Other; break;
  }
  return e;
}

// Must be called directly after the failing call, before anything else can change errno.
NetError last_error() { return os_error(errno); }

// Returns the length that belongs to the address family, which is smaller than the storage itself.
socklen_t to_sockaddr(const IpEndpoint& ep, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (ep.address.is_v6()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(ep.port);
    std::memcpy(&s6->sin6_addr, ep.address.bytes.data(), 16);
    // The scope says which interface a link-local address belongs to; without it such an address
    // is ambiguous.
    s6->sin6_scope_id = ep.address.scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(ep.port);
  std::memcpy(&s4->sin_addr, ep.address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

// An address of another family, or storage the kernel left zeroed, gives a default endpoint.
IpEndpoint from_sockaddr(const sockaddr_storage& in) {
  IpEndpoint ep;
  if (in.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&in);
    ep.address.family = IpFamily::V6;
    std::memcpy(ep.address.bytes.data(), &s6->sin6_addr, 16);
    ep.address.scope_id = s6->sin6_scope_id;
    ep.port = ntohs(s6->sin6_port);
  } else if (in.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&in);
    ep.address.family = IpFamily::V4;
    std::memcpy(ep.address.bytes.data(), &s4->sin_addr, 4);
    ep.port = ntohs(s4->sin_port);
  }
  return ep;
}

timeval to_timeval(std::chrono::microseconds d) {
  timeval tv{};
  // For example, 1'500'000 microseconds become 1 s and 500'000 us. A zero duration gives a zero
  // timeval, which the socket time-outs take as no time-out.
  tv.tv_sec = static_cast<time_t>(d.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1'000'000);
  return tv;
}

// Owns one descriptor and closes it on destruction. Copying is ruled out because two owners would
// close the same number twice.
class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(int fd, IpFamily family) : fd_(fd), family_(family) {}
  ~LinuxUdpSocket() override {
    if (fd_ >= 0) ::close(fd_);
  }
  LinuxUdpSocket(const LinuxUdpSocket&) = delete;
  LinuxUdpSocket& operator=(const LinuxUdpSocket&) = delete;

  IpFamily family() const override { return family_; }

  Result<void, NetError> bind(const IpEndpoint& local) override {
    sockaddr_storage sa;
    socklen_t len = to_sockaddr(local, sa);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) return err(last_error());
    return {};
  }

  Result<void, NetError> connect(const IpEndpoint& peer) override {
    sockaddr_storage sa;
    socklen_t len = to_sockaddr(peer, sa);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) return err(last_error());
    return {};
  }

  Result<IpEndpoint, NetError> local_endpoint() const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return err(last_error());
    return from_sockaddr(sa);
  }

  Result<std::size_t, NetError> send(ByteView datagram) override {
    for (;;) {
      // The flag turns the signal for a broken connection into a plain error. A call interrupted
      // by a signal sent nothing, so it is repeated whole.
      ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return err(last_error());
    }
  }

  Result<std::size_t, NetError> send_to(ByteView datagram, const IpEndpoint& to) override {
    sockaddr_storage sa;
    socklen_t len = to_sockaddr(to, sa);
    for (;;) {
      ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&sa), len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return err(last_error());
    }
  }

  Result<Received, NetError> recv_from(std::span<std::uint8_t> buffer) override {
    sockaddr_storage sa{};
    for (;;) {
      // Set again on each try, since the kernel writes the real address length into it.
      socklen_t len = sizeof sa;
      // MSG_TRUNC: the answer is the datagram's real length, so a cut one shows.
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n >= 0) {
        const auto full = static_cast<std::size_t>(n);
        // With a 1200-byte buffer and a 1500-byte datagram, n is 1500: the result reports 1200
        // bytes held and marks the datagram as cut.
        return Received{std::min(full, buffer.size()), from_sockaddr(sa), full > buffer.size()};
      }
      if (errno != EINTR) return err(last_error());
    }
  }

  // Fills slots from the front and returns how many got a datagram; slots from that count on keep
  // their old contents. More than kMaxBatch slots are allowed, but the extra ones are not used in
  // this call.
  Result<std::size_t, NetError> recv_batch(std::span<ReceiveSlot> slots) override {
    const std::size_t count = std::min(slots.size(), kMaxBatch);
    if (count == 0) return std::size_t{0};
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iovs{};
    // One entry per slot: the headers below hold pointers into these arrays, so all three must
    // live until the results are copied out.
    std::array<sockaddr_storage, kMaxBatch> names{};
    for (std::size_t i = 0; i < count; ++i) {
      iovs[i] = iovec{.iov_base = slots[i].buffer.data(), .iov_len = slots[i].buffer.size()};
      msgs[i].msg_hdr.msg_name = &names[i];
      // Tells the kernel the room for the sender's address.
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      // Blocks (within the receive time-out) for the first only.
      const int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
      if (n < 0) {
        // Starting again needs no new set-up, as the interrupted call delivered nothing.
        if (errno == EINTR) continue;
        return err(last_error());
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        // Here the length is what was stored, not the datagram's real size, so the flag in
        // msg_flags is what shows a cut one.
        slots[i].got = Received{std::min<std::size_t>(msgs[i].msg_len, slots[i].buffer.size()), from_sockaddr(names[i]),
                                (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0};
      }
      return static_cast<std::size_t>(n);
    }
  }

  Result<void, NetError> set_recv_timeout(std::chrono::microseconds timeout) override {
    return set_time(SO_RCVTIMEO, timeout);
  }
  Result<void, NetError> set_send_timeout(std::chrono::microseconds timeout) override {
    return set_time(SO_SNDTIMEO, timeout);
  }
  // Linux doubles the requested size for its own bookkeeping and may cap it, so recv_buffer can
  // answer with another number than was set.
  Result<void, NetError> set_recv_buffer(int bytes) override { return set_int(SOL_SOCKET, SO_RCVBUF, bytes); }
  Result<int, NetError> recv_buffer() const override { return get_int(SO_RCVBUF); }
  Result<void, NetError> set_send_buffer(int bytes) override { return set_int(SOL_SOCKET, SO_SNDBUF, bytes); }
  Result<int, NetError> send_buffer() const override { return get_int(SO_SNDBUF); }

  Result<void, NetError> set_traffic_class(std::uint8_t value) override {
    // The two families keep this byte under different options, hence the family remembered from
    // opening.
    if (family_ == IpFamily::V6) return set_int(IPPROTO_IPV6, IPV6_TCLASS, value);
    return set_int(IPPROTO_IP, IP_TOS, value);
  }

  Result<void, NetError> set_broadcast(bool on) override { return set_int(SOL_SOCKET, SO_BROADCAST, on ? 1 : 0); }

  Result<void, NetError> set_non_blocking(bool on) override {
    // Reads the present flags first so that changing O_NONBLOCK leaves the others alone.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return err(last_error());
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) != 0) return err(last_error());
    return {};
  }

  // Hands the descriptor to the caller, who must close it. This object keeps -1, so its destructor
  // closes nothing and later calls on it fail.
  int release_descriptor() override { return std::exchange(fd_, -1); }

 private:
  Result<void, NetError> set_time(int opt, std::chrono::microseconds d) {
    timeval tv = to_timeval(d);
    if (::setsockopt(fd_, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return err(last_error());
    return {};
  }
  Result<void, NetError> set_int(int level, int opt, int value) {
    if (::setsockopt(fd_, level, opt, &value, sizeof value) != 0) return err(last_error());
    return {};
  }
  Result<int, NetError> get_int(int opt) const {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd_, SOL_SOCKET, opt, &value, &len) != 0) return err(last_error());
    return value;
  }

  int fd_;
  IpFamily family_;
};

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::loopback_v6() {
  IpAddress ip;
  ip.family = IpFamily::V6;
  ip.bytes[15] = 1;
  return ip;
}

IpAddress IpAddress::any_v6() {
  IpAddress ip;
  ip.family = IpFamily::V6;
  return ip;
}

// Tries IPv4 first, then IPv6. Host names are not looked up, and a zone suffix such as %eth0 does
// not parse.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = IpFamily::V6;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  // Large enough for the longest IPv6 text with its terminator, so IPv4 fits as well.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v6() ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

Result<std::unique_ptr<UdpSocket>, NetError> open_udp(IpFamily family) {
  // Close-on-exec is set as the socket is made, so a child started at that moment by another
  // thread cannot inherit it.
  int fd = ::socket(family == IpFamily::V6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return err(last_error());
  return std::unique_ptr<UdpSocket>(std::make_unique<LinuxUdpSocket>(fd, family));
}

// Blocks while the resolver works. The answers keep the resolver's order, and both families can
// appear among them.
Result<std::vector<IpEndpoint>, std::string> resolve_host(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the reason is in errno; the other codes have texts of their own.
    if (rc == EAI_SYSTEM) return err(std::string(std::strerror(errno)));
    return err(std::string(::gai_strerror(rc)));
  }
  std::vector<IpEndpoint> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage sa{};
    std::memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
    IpEndpoint ep = from_sockaddr(sa);
    // No service was passed to the lookup, so the port in each answer is zero until it is set
    // here.
    ep.port = port;
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace kestrune::platform
