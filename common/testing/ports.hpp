#pragma once
// Free UDP ports on 127.0.0.1 for tests that talk to another program.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/udp.hpp"

namespace kestrune::testing {

inline bool udp_port_free(std::uint16_t port) {
  auto s = platform::open_udp(platform::IpFamily::V4);
  if (!s) return false;
  return (*s)->bind({platform::IpAddress::loopback_v4(), port}).ok();
}

// Whether some socket on this machine is bound to the UDP port, read from
// the kernel's socket tables without touching the port ourselves.
inline bool udp_port_bound(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() >= 5 && local.compare(local.size() - 5, 5, hex) == 0) return true;
    }
  }
  return false;
}

// An even port whose odd neighbour (RTCP) is free too.
inline std::uint16_t free_rtp_port() {
  for (int tries = 0; tries < 200; ++tries) {
    auto s = platform::open_udp(platform::IpFamily::V4);
    if (!s || !(*s)->bind({platform::IpAddress::loopback_v4(), 0})) continue;
    auto local = (*s)->local_endpoint();
    if (!local) continue;
    std::uint16_t p = local->port & 0xFFFE;
    s->reset();
    if (p < 1024) continue;
    if (udp_port_free(p) && udp_port_free(static_cast<std::uint16_t>(p + 1))) return p;
  }
  return 0;
}

}  // namespace kestrune::testing
