/*
 * Collects the MAC and broadcast addresses that let another device wake this one. network_adapters
 * first walks sysfs to find physical adapters and their MACs, then matches the given IPv4
 * addresses to those adapters by name and derives a broadcast from each private one. Sets remove
 * duplicates and fix the order, so the same adapters give equal WakeData whatever order the system
 * lists them in. to_json writes the result out for sending.
 */
#include "app/inventory/wake.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <fstream>
#include <set>
#include <system_error>

#include "kestrune-core/text/text.hpp"

namespace kestrune::app::inventory {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

constexpr std::array<std::string_view, 9> kNotPhysicalWords = {
    "virtual", "hyper-v", "vmware", "virtualbox", "vpn", "tap-", "wan miniport", "loopback", "bluetooth"};

std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return std::string(core::text::trim(line));
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six groups of two hex digits; not all zero, the group bit clear.
std::optional<std::string> usable_mac(std::string_view text) {
  // Six digit pairs and five colons make 17 characters, which keeps the indexes below in range.
  // The last pair has no colon after it, hence the i < 5 test.
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> b{};
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // The lowest bit of the first byte marks a group address: 01:... is refused and 02:... is
  // accepted.
  if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }) || (b[0] & 1)) return std::nullopt;
  return ascii_lower(std::string(text));
}

// Requires the expected type, a backing device and a real path outside the virtual tree, then
// searches the driver and product names for telltale words. A missing type file gives nullopt,
// which also differs from "1".
bool is_physical(const fs::path& dir) {
  std::error_code ec;
  if (read_line(dir / "type") != "1") return false;
  if (!fs::exists(dir / "device", ec)) return false;
  // Entries in the class directory are symlinks, so the link has to be resolved before its path
  // shows where the device lives.
  const fs::path real = fs::canonical(dir, ec);
  if (ec || real.generic_string().find("/devices/virtual/") != std::string::npos) return false;
  std::string description;
  const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  // An adapter whose driver or product cannot be read is still accepted; that text is simply
  // absent from the search.
  if (!ec) description += driver.filename().string();
  if (auto product = read_line(dir / "device" / "product")) description += " " + *product;
  description = ascii_lower(description);
  return std::none_of(kNotPhysicalWords.begin(), kNotPhysicalWords.end(),
                      [&](std::string_view w) { return description.find(w) != std::string::npos; });
}

std::uint32_t to_u32(const std::array<std::uint8_t, 4>& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> private_broadcast(const std::array<std::uint8_t, 4>& address,
                                                             const std::array<std::uint8_t, 4>& netmask) {
  const std::uint32_t a = to_u32(address), m = to_u32(netmask);
  // The second test compares the top 12 bits and so covers 172.16 to 172.31.
  const bool in_private = (a >> 24) == 10 || (a >> 20) == (0xAC10u >> 4) || (a >> 16) == 0xC0A8u || (a >> 16) == 0xA9FEu;
  if (!in_private) return std::nullopt;
  const int prefix = std::popcount(m);
  // Contiguous: the ones all lead.
  if (prefix < 8 || prefix > 30 || m != (~std::uint32_t{0} << (32 - prefix))) return std::nullopt;
  const std::uint32_t b = a | ~m;
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16),
                                     static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b)};
}

WakeData network_adapters(const fs::path& root, const std::optional<std::vector<platform::InterfaceAddress>>& addresses) {
  WakeData out;
  if (!addresses) return out;
  const fs::path net = root / "sys" / "class" / "net";
  std::error_code ec;
  std::set<std::string> macs;
  std::set<std::uint32_t> broadcasts;
  std::set<std::string> physical;
  for (const auto& entry : fs::directory_iterator(net, ec)) {
    const fs::path dir = entry.path();
    if (!is_physical(dir)) continue;
    // Recorded before the MAC is read, so an adapter with an unusable MAC still contributes its
    // broadcasts.
    physical.insert(dir.filename().string());
    if (auto text = read_line(dir / "address"))
      if (auto mac = usable_mac(*text)) macs.insert(*mac);
  }
  if (ec) return {};
  for (const auto& a : *addresses) {
    if (!physical.contains(a.name)) continue;
    if (auto b = private_broadcast(a.address, a.netmask)) broadcasts.insert(to_u32(*b));
  }
  out.macs.assign(macs.begin(), macs.end());
  for (std::uint32_t b : broadcasts)
    out.broadcasts.push_back(std::to_string(b >> 24) + "." + std::to_string((b >> 16) & 255) + "." +
                             std::to_string((b >> 8) & 255) + "." + std::to_string(b & 255));
  return out;
}

// The root redirects the sysfs part alone; the addresses come from the running system.
WakeData network_adapters(const fs::path& root) { return network_adapters(root, platform::interface_addresses()); }

}  // namespace kestrune::app::inventory

namespace kestrune::app::wake {
core::json::Value to_json(const inventory::WakeData& data) {
  auto list = [](const std::vector<std::string>& items) {
    core::json::Value a = core::json::Value::array();
    for (const auto& s : items) a.push_back(s);
    return a;
  };
  core::json::Value v = core::json::Value::object();
  v.set("macs", list(data.macs));
  v.set("broadcasts", list(data.broadcasts));
  return v;
}
}  // namespace kestrune::app::wake
