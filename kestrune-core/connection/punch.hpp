#pragma once
// Punch bursts: four passes of small datagrams toward every address where a
// peer may be reachable, sent while the handshake goes on. A task holds what
// it sends through only weakly and takes it for one pass at a time, so it
// never keeps a node (or its socket) alive.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::connection {

inline constexpr std::uint32_t kPunchPasses = 4;
inline constexpr std::chrono::milliseconds kPunchInterval{20};
inline constexpr std::uint8_t kPunchHopLimitV6 = 3;

// One pass: the datagram to each address in turn, every send's result
// ignored; false, sending nothing, once the way out (a socket, or the node)
// is gone.
using PunchSend = std::function<boost::asio::awaitable<bool>(std::span<const SocketAddress> to, ByteView bytes)>;

// Pass `seq`'s datagram: the signed punch under `cipher`, else the unsigned one.
Bytes punch_datagram(std::uint64_t session, std::uint32_t seq, const crypto::SessionCipherRef& cipher);

struct PunchPlan {
  std::uint64_t session = 0;
  SocketAddress target;
  std::array<std::optional<SocketAddress>, 2> extra;
  crypto::SessionCipherRef cipher;  // none: unsigned punches
  std::chrono::nanoseconds interval = kPunchInterval;
};

// Passes 0 to 3: the datagram to the target, then to each extra address,
// one after the other, then a pause. Ends early at a pass that finds the way out gone.
boost::asio::awaitable<void> run_punches(PunchSend send, runtime::Clock& clock, PunchPlan plan);

}  // namespace kestrune::core::connection
