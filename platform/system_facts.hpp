#pragma once
// Facts about the machine that only the system's calls give: its kernel's
// names, the host name, a file system's size and the interfaces' addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

struct KernelNames {
  std::string machine;  // the processor architecture
  std::string release;
};
std::optional<KernelNames> kernel_names();
std::optional<std::string> host_name();

struct SpaceInfo {
  std::uint64_t total_bytes = 0;      // blocks × fragment size
  std::uint64_t available_bytes = 0;  // blocks available to the user × fragment size
};
std::optional<SpaceInfo> file_system_space(const std::string& mount_point);

// One IPv4 address of an interface.
struct InterfaceAddress {
  std::string name;
  std::array<std::uint8_t, 4> address{};
  std::array<std::uint8_t, 4> netmask{};
};
// None when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

}  // namespace kestrune::platform
