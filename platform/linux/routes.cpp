/*
 * Asks the kernel over a netlink socket which route one IPv4 address takes, and returns that
 * route's gateway. One request goes out, one datagram is read back, and the first message in it
 * decides. A failed send or receive, a timeout and a route without a gateway all give an empty
 * result.
 */
#include "platform/routes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<RouteIpv4> default_ipv4_gateway(const RouteIpv4& target) {
  Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return std::nullopt;
  // The kernel answers at once; the bound only guards against a broken one.
  timeval tv{1, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr hdr;
    rtmsg rt;
    char attrs[RTA_SPACE(4)];
  } req{};
  // Header and rtmsg take 28 bytes and the address attribute 8, so 36 are sent.
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  req.hdr.nlmsg_type = RTM_GETROUTE;
  req.hdr.nlmsg_flags = NLM_F_REQUEST;
  req.hdr.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  // A 32-bit prefix asks about this single address, not a network.
  req.rt.rtm_dst_len = 32;
  auto* rta = reinterpret_cast<rtattr*>(req.attrs);
  rta->rta_type = RTA_DST;
  rta->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(rta), target.data(), 4);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(sock.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    // This also ends the lookup on any other message type.
    if (h->nlmsg_type != RTM_NEWROUTE) return std::nullopt;  // NLMSG_ERROR: no route
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    auto attr_len = static_cast<unsigned>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
      // A directly connected network has no gateway attribute, so the loop runs out and the result
      // is empty.
      if (a->rta_type != RTA_GATEWAY || RTA_PAYLOAD(a) != 4) continue;
      RouteIpv4 gw;
      std::memcpy(gw.data(), RTA_DATA(a), 4);
      if (gw == RouteIpv4{0, 0, 0, 0}) return std::nullopt;
      return gw;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kestrune::platform
