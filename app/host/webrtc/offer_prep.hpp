#pragma once
// What the answer to a browser's offer is prepared from: the STUN servers the
// host may ask, the offer's media lines, the offer without mDNS candidates,
// the peer's socket, the host's own address, the STUN transaction id and the
// engine's configuration.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "kestrune-rtc/engine.hpp"
#include "platform/address.hpp"
#include "platform/udp.hpp"

namespace kestrune::app::host::webrtc {

inline constexpr std::size_t kMaxStunServers = 3;
inline constexpr int kSendBufferBytes = 4'194'304;
inline constexpr int kReceiveBufferBytes = 1'048'576;

enum class MediaKind { audio = 0, video = 1, other = 2 };

struct MediaLine {
  rtc::MediaId mid{};
  MediaKind kind = MediaKind::other;
  friend bool operator==(const MediaLine&, const MediaLine&) = default;
};

// Offered URLs whose IPv4 address is on the allow-list (any port), at most 3, in offer order.
std::vector<rtc::Endpoint> allowed_stun_servers(const std::vector<std::string>& urls,
                                                const std::vector<platform::IpAddress>& allow);

// The audio and video sections' mids, in offer order.
std::vector<MediaLine> media_lines(std::string_view sdp);

// The offer without candidate lines naming mDNS hosts.
std::string strip_mdns_candidates(std::string_view sdp);

// The browser peer's IPv4 UDP socket on 0.0.0.0:0, non-blocking.
Result<boost::asio::ip::udp::socket, std::error_code> bind_socket(const boost::asio::any_io_executor& executor);

// The address the default route leaves from; none without one.
std::optional<std::uint32_t> primary_ipv4(const platform::IpEndpoint& target = platform::IpEndpoint{
                                              platform::IpAddress::v4(192, 0, 2, 1), 9});

using TransactionId = std::array<std::uint8_t, 12>;
TransactionId stun_transaction_id();

rtc::Config rtc_config();

// The allow-list entry of the relay's address.
platform::IpAddress ip_address_of(const platform::SocketAddress& address);

}  // namespace kestrune::app::host::webrtc
