#include "platform/datagram_batch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kestrune::platform {
namespace {

// One system call takes at most this many; a longer span is served in parts.
constexpr std::size_t kMaxBatch = 64;

SocketAddress from_sockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&in);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &s6->sin6_addr, 16);
    return SocketAddress::v6(ip, ntohs(s6->sin6_port), ntohl(s6->sin6_flowinfo), s6->sin6_scope_id);
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&in);
  std::array<std::uint8_t, 4> ip{};
  std::memcpy(ip.data(), &s4->sin_addr, 4);
  return SocketAddress::v4(ip, ntohs(s4->sin_port));
}

socklen_t to_sockaddr(const SocketAddress& at, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (at.is_v6()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(at.port);
    s6->sin6_flowinfo = htonl(at.flowinfo);
    std::memcpy(&s6->sin6_addr, at.ip.data(), 16);
    s6->sin6_scope_id = at.scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(at.port);
  std::memcpy(&s4->sin_addr, at.ip.data(), 4);
  return sizeof(sockaddr_in);
}

}  // namespace

Result<std::size_t, std::error_code> send_datagram(int fd, const SocketAddress& to,
                                                   std::span<const std::uint8_t> bytes) {
  sockaddr_storage name{};
  const socklen_t name_len = to_sockaddr(to, name);
  ssize_t n = 0;
  do {
    n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&name),
                 name_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
}

Result<std::size_t, std::error_code> send_batch(int fd, const SocketAddress& to, std::span<const ByteView> datagrams) {
  const std::size_t count = std::min(datagrams.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  sockaddr_storage name{};
  const socklen_t name_len = to_sockaddr(to, name);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  for (std::size_t i = 0; i < count; ++i) {
    // The kernel only reads through these.
    iovs[i] = iovec{.iov_base = const_cast<std::uint8_t*>(datagrams[i].data()), .iov_len = datagrams[i].size()};
    msgs[i].msg_hdr.msg_name = &name;
    msgs[i].msg_hdr.msg_namelen = name_len;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = 0;
  do {
    n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A short count hides the error that stopped it; the next call meets it.
  if (n < 0) return err(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
}

Result<std::size_t, std::error_code> receive_batch(int fd, std::span<DatagramSlot> slots) {
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  std::array<sockaddr_storage, kMaxBatch> names{};
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{.iov_base = slots[i].buffer.data(), .iov_len = slots[i].buffer.size()};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = 0;
  do {
    n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(std::error_code(errno, std::system_category()));
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    slots[i].size = std::min<std::size_t>(msgs[i].msg_len, slots[i].buffer.size());
    slots[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    slots[i].from = from_sockaddr(names[i]);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace kestrune::platform
