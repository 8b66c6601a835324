/*
 * Asks the system for kernel names, host name, free disk space and IPv4 interface addresses. Each
 * query stands alone and answers nullopt when its system call fails.
 */
#include "platform/system_facts.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

namespace kestrune::platform {

std::optional<KernelNames> kernel_names() {
  struct utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return KernelNames{u.machine, u.release};
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  // One byte is held back so that the zeroed last byte ends the string even if the name was cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<SpaceInfo> file_system_space(const std::string& mount_point) {
  struct statvfs s{};
  if (::statvfs(mount_point.c_str(), &s) != 0) return std::nullopt;
  // Widened before multiplying, so that a large file system cannot overflow a narrower type. The
  // second figure counts the blocks open to unprivileged users.
  return SpaceInfo{static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize,
                   static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize};
}

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, and one with several IPv4 addresses appears once
    // for each.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    InterfaceAddress a;
    a.name = i->ifa_name;
    std::memcpy(a.address.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    if (i->ifa_netmask) std::memcpy(a.netmask.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kestrune::platform
