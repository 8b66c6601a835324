#pragma once
// PCP (its MAP opcode) and NAT-PMP to the default gateway on UDP 5351: build
// the request, send it up to three times (250, 500, 1000 ms), check the
// answers. Stateless: each call opens its own connected socket and closes it
// when it ends, by success, failure or cancellation. Nothing here logs.

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/address.hpp"

namespace kestrune::core::portmap::pmp {

using Ipv4 = std::array<std::uint8_t, 4>;
using Nonce = std::array<std::uint8_t, 12>;
using SocketAddress = platform::SocketAddress;

inline constexpr std::uint16_t kServerPort = 5351;
inline constexpr std::size_t kPcpRequestBytes = 60;
inline constexpr std::size_t kRecvBufferBytes = 1100;  // the largest PCP message
inline constexpr std::array<std::chrono::milliseconds, 3> kTryWaits{std::chrono::milliseconds(250),
                                                                    std::chrono::milliseconds(500),
                                                                    std::chrono::milliseconds(1000)};

struct PmpError {
  enum class Kind { NoAnswer, UnsupportedVersion, Refused, Other };
  Kind kind = Kind::NoAnswer;
  std::uint16_t code = 0;  // Refused
  std::string other;       // Other

  static PmpError no_answer() { return {Kind::NoAnswer, 0, {}}; }
  static PmpError unsupported_version() { return {Kind::UnsupportedVersion, 0, {}}; }
  static PmpError refused(std::uint16_t c) { return {Kind::Refused, c, {}}; }
  static PmpError make_other(std::string t) { return {Kind::Other, 0, std::move(t)}; }

  std::string text() const;
  friend bool operator==(const PmpError&, const PmpError&) = default;
};

struct PmpMapping {
  SocketAddress external;  // IPv4
  std::chrono::seconds lifetime{0};
  friend bool operator==(const PmpMapping&, const PmpMapping&) = default;
};

// Bound to 127.0.0.1:0 for a loopback gateway (127/8 or ::1), else to
// 0.0.0.0:0, then connected, so only the gateway's datagrams arrive and its
// ICMP errors surface as receive errors. The error is the system's text.
Result<boost::asio::ip::udp::socket, std::string> open_socket(const runtime::Executor& ex,
                                                               const SocketAddress& gateway);

std::array<std::uint8_t, kPcpRequestBytes> pcp_request(std::uint32_t lifetime, const Ipv4& client, const Nonce& nonce,
                                                       std::uint16_t internal_port, const Ipv4& suggested_ip,
                                                       std::uint16_t suggested_port);

// A lifetime of 0 deletes the mapping of this nonce and internal port.
runtime::Task<Result<PmpMapping, PmpError>> pcp_map(SocketAddress gateway, Nonce nonce, std::uint32_t lifetime,
                                                    std::uint16_t internal_port, Ipv4 suggested_ip,
                                                    std::uint16_t suggested_port,
                                                    runtime::Clock& clock = runtime::system_clock());

// The mapping exchange, then (unless the lifetime is 0, a delete, which
// answers 0.0.0.0:0 with lifetime 0) the external address exchange.
runtime::Task<Result<PmpMapping, PmpError>> nat_pmp_map(SocketAddress gateway, std::uint32_t lifetime,
                                                        std::uint16_t internal_port, std::uint16_t suggested_port,
                                                        runtime::Clock& clock = runtime::system_clock());

}  // namespace kestrune::core::portmap::pmp
