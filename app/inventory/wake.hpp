#pragma once
// What another device needs to wake this one over the LAN: the hardware
// addresses of its physical adapters and the broadcast addresses of their
// private networks.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrune-core/json/value.hpp"
#include "platform/system_facts.hpp"

namespace kestrune::app::inventory {

struct WakeData {
  std::vector<std::string> macs;        // "aa:bb:cc:dd:ee:ff", sorted as text
  std::vector<std::string> broadcasts;  // dotted decimal, sorted by value
  friend bool operator==(const WakeData&, const WakeData&) = default;
};

// The adapters under <root>/sys/class/net with the given IPv4 addresses
// (none: the list could not be read, and both lists are empty).
WakeData network_adapters(const std::filesystem::path& root,
                          const std::optional<std::vector<platform::InterfaceAddress>>& addresses);
// This machine's.
WakeData network_adapters(const std::filesystem::path& root = "/");

// The broadcast of a private or link-local address with a contiguous prefix of 8 to 30 bits.
std::optional<std::array<std::uint8_t, 4>> private_broadcast(const std::array<std::uint8_t, 4>& address,
                                                             const std::array<std::uint8_t, 4>& netmask);

}  // namespace kestrune::app::inventory

namespace kestrune::app::wake {
// {"macs": [...], "broadcasts": [...]}.
core::json::Value to_json(const inventory::WakeData& data);
}  // namespace kestrune::app::wake
