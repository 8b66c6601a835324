#include "platform/datagram_batch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// Datagrams one per message in one call.
Result<std::size_t, std::error_code> send_each(int fd, sockaddr_storage& name, socklen_t name_len, iovec* iovs,
                                               std::size_t count) {
  std::array<mmsghdr, kMaxBatch> msgs{};
  for (std::size_t i = 0; i < count; ++i) {
    msgs[i].msg_hdr.msg_name = &name;
    msgs[i].msg_hdr.msg_namelen = name_len;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = 0;
  do {
    n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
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

namespace {

// Segmentation offload: a run of datagrams of one size (the last may be
// shorter) goes down the stack as one and is cut into datagrams at the
// device, so a busy sender pays the stack once per run. The wire sees the
// same datagrams as without it.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;  // within one IP datagram's length
// Larger datagrams would need fragments, which the offload refuses.
constexpr std::size_t kMaxSegmentSize = 1452;
// Cleared once the system says it has no offload at all.
std::atomic<bool> g_segmentation{true};

bool refused_offload(int e) { return e == EINVAL || e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP; }

// How many datagrams from the front go in one run.
std::size_t run_length(std::span<const ByteView> datagrams) {
  const std::size_t size = datagrams[0].size();
  if (size == 0 || size > kMaxSegmentSize) return 1;
  std::size_t n = 1;
  std::size_t total = size;
  while (n < datagrams.size() && n < kMaxSegments) {
    const std::size_t next = datagrams[n].size();
    if (next == 0 || next > size || total + next > kMaxSegmentedBytes) break;
    total += next;
    ++n;
    if (next < size) break;  // only the last of a run may be shorter
  }
  return n;
}

using SegmentControl = std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>;

}  // namespace

Result<std::size_t, std::error_code> send_batch(int fd, const SocketAddress& to, std::span<const ByteView> datagrams) {
  const std::size_t count = std::min(datagrams.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  sockaddr_storage name{};
  const socklen_t name_len = to_sockaddr(to, name);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  alignas(cmsghdr) std::array<SegmentControl, kMaxBatch> controls{};
  std::array<std::size_t, kMaxBatch> runs{};  // datagrams per message
  for (std::size_t i = 0; i < count; ++i) {
    // The kernel only reads through these.
    iovs[i] = iovec{.iov_base = const_cast<std::uint8_t*>(datagrams[i].data()), .iov_len = datagrams[i].size()};
  }
  const bool segment = g_segmentation.load(std::memory_order_relaxed);
  std::size_t messages = 0;
  for (std::size_t i = 0; i < count; ++messages) {
    const std::size_t run = segment ? run_length(datagrams.subspan(i, count - i)) : 1;
    msghdr& h = msgs[messages].msg_hdr;
    h.msg_name = &name;
    h.msg_namelen = name_len;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = run;
    if (run > 1) {
      h.msg_control = controls[messages].data();
      h.msg_controllen = controls[messages].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(datagrams[i].size());
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    runs[messages] = run;
    i += run;
  }
  int n = 0;
  do {
    n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(messages), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    // A run the path cannot take whole (a device without the offload, a
    // smaller MTU) goes again datagram by datagram.
    if (runs[0] > 1 && refused_offload(e)) {
      if (e == ENOPROTOOPT || e == EOPNOTSUPP) g_segmentation.store(false, std::memory_order_relaxed);
      return send_each(fd, name, name_len, iovs.data(), runs[0]);
    }
    return err(std::error_code(e, std::system_category()));
  }
  // A short count hides the error that stopped it; the next call meets it.
  std::size_t sent = 0;
  for (int m = 0; m < n; ++m) sent += runs[static_cast<std::size_t>(m)];
  return sent;
}

bool enable_receive_coalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

Result<std::size_t, std::error_code> receive_batch(int fd, std::span<DatagramSlot> slots) {
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  std::array<sockaddr_storage, kMaxBatch> names{};
  // Room for the segment size of a coalesced receive.
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
  alignas(cmsghdr) std::array<Control, kMaxBatch> controls{};
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{.iov_base = slots[i].buffer.data(), .iov_len = slots[i].buffer.size()};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = controls[i].data();
    msgs[i].msg_hdr.msg_controllen = controls[i].size();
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
    slots[i].segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        if (segment > 0) slots[i].segment = static_cast<std::size_t>(segment);
      }
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace kestrune::platform
