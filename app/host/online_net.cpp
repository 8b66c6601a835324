/*
 * Turns the relay setting into one socket address and picks the local IPv4 addresses the LAN
 * beacon can use. A numeric relay address is answered at once; a name first has its port checked
 * and then goes to the resolver on the blocking pool. A bad port, an empty host, a resolver error
 * and an empty answer all end in the same failure text.
 */
#include "app/host/online_net.hpp"

#include <algorithm>
#include <utility>

#include "app/i18n/tr.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/hop.hpp"

namespace kestrune::app::util {

namespace conn = core::connection;
using core::runtime::Task;

namespace {

// An IPv4 address sits in the first four bytes; for IPv6 the scope id is carried along, since a
// link-local address is ambiguous without it.
conn::SocketAddress socket_address_of(const platform::IpEndpoint& e) {
  const auto& ip = e.address;
  if (ip.is_v6()) return conn::SocketAddress::v6(ip.bytes, e.port, 0, ip.scope_id);
  return conn::SocketAddress::v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}, e.port);
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow; "65536" gets
  // through here and fails the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// On the blocking pool; a resolver error is no answers.
Task<std::vector<platform::IpEndpoint>> look_up(RelayResolver resolver, std::string host, std::uint16_t port) {
  auto r = resolver(host, port);
  if (!r) co_return std::vector<platform::IpEndpoint>{};
  co_return std::move(r).value();
}

}  // namespace

Task<Result<conn::SocketAddress, std::string>> resolve_relay(std::string relay, RelayResolver resolver) {
  // Built from the setting as given, so the text never shows an appended default port.
  const std::string failure = std::string(i18n::tr(kRelayResolveKey)) + ": " + relay;
  std::string text = relay;
  if (text.find(':') == std::string::npos) text += ":" + std::to_string(kDefaultRelayPort);
  if (auto literal = conn::SocketAddress::parse(text)) co_return *literal;

  // With the setting "relay", the text is "relay:21116" here and splits into host "relay" and port
  // 21116; "relay:" has an empty port and fails before any look-up.
  const auto colon = text.rfind(':');
  auto port = port_of(std::string_view(text).substr(colon + 1));
  std::string host = text.substr(0, colon);
  if (!port || host.empty()) co_return kestrune::err(failure);
  if (!resolver) resolver = platform::resolve_host;

  // The system resolver may wait on the network: off the async threads.
  auto looking_up = look_up(std::move(resolver), std::move(host), *port);
  const std::vector<platform::IpEndpoint> all =
      co_await core::runtime::run_on(core::runtime::blocking_executor(), std::move(looking_up));
  if (all.empty()) co_return kestrune::err(failure);
  auto v4 = std::find_if(all.begin(), all.end(), [](const platform::IpEndpoint& e) { return !e.address.is_v6(); });
  co_return socket_address_of(v4 != all.end() ? *v4 : all.front());
}

}  // namespace kestrune::app::util

namespace kestrune::app::host {

std::vector<std::array<std::uint8_t, 4>> lan_ipv4_addresses(
    const std::optional<std::vector<platform::InterfaceAddress>>& interfaces) {
  // An unknown interface list gives the same empty result as a list with nothing usable.
  std::vector<std::array<std::uint8_t, 4>> out;
  if (!interfaces) return out;
  for (const auto& i : *interfaces) {
    const auto& a = i.address;
    if (a[0] == 127) continue;
    if (a[0] == 169 && a[1] == 254) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<std::array<std::uint8_t, 4>> lan_ipv4_addresses() { return lan_ipv4_addresses(platform::interface_addresses()); }

core::connection::SocketAddress node_local_addr(const core::connection::Node& node) { return node.local_addr(); }

}  // namespace kestrune::app::host
