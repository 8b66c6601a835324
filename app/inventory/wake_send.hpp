#pragma once
// Waking a sleeping machine: the magic packet, where it goes, and the wake
// request that the account server pushes over the link.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "platform/udp.hpp"

namespace kestrune::app::wake {

using Mac = std::array<std::uint8_t, 6>;

// At most this many MACs and broadcasts are read from one request.
inline constexpr std::size_t kMaxWakeEntries = 8;
inline constexpr std::size_t kMagicPacketSize = 102;

struct WakeRequest {
  std::vector<Mac> macs;
  std::vector<platform::IpAddress> broadcasts;
  std::string device;  // only for the log
};

// Blanks trimmed, ":" and "-" dropped, 12 hex digits; the all-zero address
// and group addresses are no machine's.
std::optional<Mac> parse_mac(std::string_view text);
// The first 8 strings of an array that parse; anything else gives none.
std::vector<Mac> read_macs(const core::json::Value* list);
// The first 8 strings of an array that, trimmed, are private or link-local
// IPv4 addresses.
std::vector<platform::IpAddress> read_broadcasts(const core::json::Value* list);
WakeRequest read_wake_request(const core::json::Value& frame);

Bytes magic_packet(const Mac& mac);
// Port 9 then port 7 for each address, in order.
std::vector<platform::IpEndpoint> expand_targets(const std::vector<platform::IpAddress>& addresses);

struct SendDeps {
  std::function<Result<std::unique_ptr<platform::UdpSocket>, platform::NetError>(platform::IpFamily)> open;
  // This machine's own broadcast addresses, as text.
  std::function<std::vector<std::string>()> local_broadcasts;
};
// The real socket and this machine's adapters.
SendDeps system_send_deps();

// Blocking. The datagrams that went out, or why none did.
Result<std::size_t, std::string> send_magic_packets(const std::vector<Mac>& macs,
                                                    const std::vector<platform::IpAddress>& broadcasts,
                                                    const SendDeps& deps = system_send_deps());

// Sends and logs the outcome (blocking).
void wake_task(const WakeRequest& request, const SendDeps& deps = system_send_deps());
// A "wake" frame of the link: the sending goes to the blocking pool, this returns at once.
void on_wake_request(const shell::AppHandle& app, const core::json::Value& frame);
void on_wake_request(const core::json::Value& frame, SendDeps deps);
// Sets the link's wake hook.
void install(const shell::AppHandle& app);

}  // namespace kestrune::app::wake
