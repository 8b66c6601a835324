#pragma once
// Node-internal: punches. Bursts are four passes of small datagrams toward
// every address where a peer may be reachable, sent while the handshake goes
// on; a burst task holds what it sends through only weakly and takes it for
// one pass at a time, so it never keeps a node (or its socket) alive. A
// received punch (or punch answer) may move a session's path.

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
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

struct NodeCore;
struct NodeState;
struct SessionEntry;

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

// ---- bursts toward a peer (punch.cpp) ----
// A relayed session's bursts toward `target` and its LAN and mapped
// candidates: signed when the peer checks signed punches and a cipher is
// given (then also the IPv6 candidate's burst), else unsigned. Detached.
void start_punch_tasks(NodeCore& node, std::uint64_t session, const SocketAddress& target,
                       const CandidateSet& candidates, crypto::SessionCipherRef cipher);
// Signed punches on the IPv6 socket with hop limit 3, and with the default
// hop limit too when `also_default_hops`. Detached; holds the node weakly.
void start_v6_punch(NodeCore& node, std::uint64_t session, const SocketAddress& target,
                    crypto::SessionCipherRef cipher, bool also_default_hops);

// ---- received punches and answers (punch_receive.cpp) ----
boost::asio::awaitable<void> on_punch(NodeCore& node, const proto::Punch& punch, const SocketAddress& from);
boost::asio::awaitable<void> on_punch_signed(NodeCore& node, const proto::PunchSigned& punch,
                                             const SocketAddress& from);
// State lock held.
void on_punch_ack(NodeCore& node, NodeState& locked, const proto::PunchAck& ack, const SocketAddress& from);
void on_punch_ack_signed(NodeCore& node, NodeState& locked, const proto::PunchAckSigned& ack,
                         const SocketAddress& from);

enum class PathRule { Unsigned, Signed };
// An accepted punch from `from` may move the entry's path (state lock held);
// true when it did.
bool offer_path(NodeCore& node, SessionEntry& entry, const SocketAddress& from, PathRule rule);

}  // namespace kestrune::core::connection
