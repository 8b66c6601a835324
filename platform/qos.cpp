#include "platform/qos.hpp"

#include <cstdio>

#include "platform/address.hpp"

namespace kestrune::platform::qos {

namespace {

std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];

  // The longest run of two or more zero groups is written "::" (the first such run on a tie).
  int best_at = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }

  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xffff;
  std::string out;
  char buf[8];
  const int last = mapped ? 6 : 8;
  for (int i = 0; i < last;) {
    if (i == best_at) {
      out += "::";
      i += best_len;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
    ++i;
  }
  if (mapped) {
    if (out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%u", unsigned{ip[12]});
    out += buf;
    for (int i = 13; i < 16; ++i) {
      std::snprintf(buf, sizeof buf, ".%u", unsigned{ip[i]});
      out += buf;
    }
  }
  return out;
}

}  // namespace

Address Address::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) { return v4_address<Address>(ip, port); }

Address Address::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo,
                    std::uint32_t scope_id) {
  return v6_address<Address>(ip, port, flowinfo, scope_id);
}

std::string Address::to_string() const {
  if (family == Family::V4) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", unsigned{ip[0]}, unsigned{ip[1]}, unsigned{ip[2]},
                  unsigned{ip[3]}, unsigned{port});
    return buf;
  }
  std::string out = "[" + ipv6_text(ip);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  out += "]:" + std::to_string(port);
  return out;
}

std::string Error::to_string() const { return message + " (os error " + std::to_string(code) + ")"; }

std::optional<std::uint8_t> dscp_for(std::uint32_t traffic_type) {
  switch (traffic_type) {
    case kTrafficBestEffort: return 0;
    case kTrafficBackground: return 8;        // CS1
    case kTrafficExcellentEffort: return 24;  // CS3
    case kTrafficAudioVideo: return 40;       // CS5
    case kTrafficVoice: return 46;            // EF
    case kTrafficControl: return 48;          // CS6
    default: return std::nullopt;
  }
}

}  // namespace kestrune::platform::qos
