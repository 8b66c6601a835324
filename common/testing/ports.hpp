#pragma once
// Free UDP ports on 127.0.0.1 for tests that talk to another program.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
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

// The lowest port the kernel hands out for a bind to port 0.
inline int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 0;
  return low;
}

// An even port whose odd neighbour (RTCP) is free too. Picked at random below
// the kernel's ephemeral range: the caller's program binds it only later, and
// a port of that range could meanwhile go to any socket bound to port 0 (seen
// as ffmpeg's "bind failed: Address already in use" beside other tests).
inline std::uint16_t free_rtp_port() {
  constexpr int kLowest = 10000;
  const int low = ephemeral_low();
  if (low >= kLowest + 2000) {
    static std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest / 2, low / 2 - 2);
    for (int tries = 0; tries < 200; ++tries) {
      const auto p = static_cast<std::uint16_t>(pick(gen) * 2);
      if (udp_port_free(p) && udp_port_free(static_cast<std::uint16_t>(p + 1))) return p;
    }
  }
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
