/*
 * Finds which user owns the other end of a TCP connection on this machine by reading the kernel's
 * socket tables as text, and marks descriptors close-on-exec. The owner lookup prints both
 * endpoints in the tables' own format and compares strings. The peer comes first because the
 * wanted row is the peer's own socket, whose local address is our remote one.
 */
#include "platform/socket_owner.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::platform {

namespace {

// The kernel's "ADDR:PORT" form: the address as it sits in memory, in hex
// words of 32 bits each printed in host order.
std::string proc_v4(const IpAddress& a, std::uint16_t port) {
  std::uint32_t word = 0;
  for (int i = 3; i >= 0; --i) word = (word << 8) | a.bytes[static_cast<std::size_t>(i)];
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X:%04X", word, port);
  return buf;
}

std::string proc_v6(const IpAddress& a, std::uint16_t port) {
  std::array<std::uint8_t, 16> b = a.bytes;
  if (!a.is_v6()) {
    // ::ffff:a.b.c.d
    b = {};
    b[10] = 0xff;
    b[11] = 0xff;
    for (std::size_t i = 0; i < 4; ++i) b[12 + i] = a.bytes[i];
  }
  std::string out;
  char buf[16];
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = (word << 8) | b[w * 4 + static_cast<std::size_t>(i)];
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}

std::optional<std::uint32_t> find_in(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits;
    std::uint32_t uid = 0;
    // The uid is the eighth column. A row that does not parse this far is skipped.
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (loc == local && rem == remote) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> tcp_peer_owner(const IpEndpoint& peer, const IpEndpoint& local) {
  if (!peer.address.is_v6() && !local.address.is_v6()) {
    // A miss here is not final: the peer may have used an IPv6 socket, which is listed in the
    // other table.
    if (auto uid = find_in("/proc/net/tcp", proc_v4(peer.address, peer.port), proc_v4(local.address, local.port))) {
      return uid;
    }
  }
  return find_in("/proc/net/tcp6", proc_v6(peer.address, peer.port), proc_v6(local.address, local.port));
}

Result<void, std::error_code> set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  // The flags are read first so that setting FD_CLOEXEC keeps the others.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return err(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace kestrune::platform
