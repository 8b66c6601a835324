#pragma once
// Node-internal: an inbound Hello consumed. Admission (the caps and the
// checks against our own connects), then the responder's half of the v5 or
// v6 key agreement, with no I/O: what it gives is answered by
// hello_answer.hpp. The log texts of the handshake code (inbound Hello,
// answers to our connects, the v6 start) are named here once, so tests
// compare against the same literals.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/v6_extension.hpp"

namespace kestrune::core::connection {

struct NodeCore;
struct NodeState;

inline constexpr std::size_t kMaxSessionsWithIp = 64;
inline constexpr std::size_t kMaxSessionsPerIp = 8;
// Relayed callers take at most half of the cap, so a flood through the relay
// leaves room for direct ones.
inline constexpr std::size_t kMaxRelayedSessions = kMaxSessionsWithIp / 2;
// Past the cap, callers that hold no session may still come in, up to this
// many more at once, while the oldest unread sessions of the caller that
// holds the most make room for them.
inline constexpr std::size_t kNewcomerReserve = 8;

// Inbound Hello (target kHandlersLogTarget).
inline constexpr std::string_view kInFlightHelloLog =
    "inbound Hello for an in-flight outbound connect_direct — dropping (possible MITM)";
inline constexpr std::string_view kOverCapLog = "inbound Hello over the session cap — dropping";
inline constexpr std::string_view kV6FirstInvalidLog = "v6 first message is not valid";
inline constexpr std::string_view kBadPeerKeyDirectLog = "inbound Hello with a bad peer key — dropping";
inline constexpr std::string_view kBadPeerKeyRelayedLog = "incoming hello with a bad peer key — dropping";
inline constexpr std::string_view kIncomingRefusedLog = "incoming session queue refused a session — dropping it";

// Answers to our connects (target kHandlersLogTarget).
inline constexpr std::string_view kPeerFoundPinMismatchLog =
    "PeerFound pubkey != expected (pinned) key — dropping (relay/MITM identity mismatch)";
inline constexpr std::string_view kHelloAckPinMismatchLog =
    "HelloAck pubkey != expected (pinned) key — dropping (possible MITM)";
inline constexpr std::string_view kPeerFoundUnknownLog = "PeerFound for an unknown/expired connect";
inline constexpr std::string_view kHelloAckUnknownLog = "HelloAck for an unknown/expired direct connect";
inline constexpr std::string_view kV6RefusedLog = "the host refused the v6 handshake — dropping";
inline constexpr std::string_view kV6OtherPatternLog = "v6 answer with another pattern — dropping";
inline constexpr std::string_view kV6AnswerInvalidLog = "v6 answer is not valid — dropping";
inline constexpr std::string_view kV6KeyNotClearLog = "v6 answer: the Noise key is not the clear key — dropping";
inline constexpr std::string_view kDowngradeLog = "v5 answer from a host that uses v6 — refused (downgrade)";
inline constexpr std::string_view kAnswerBadKeyLog = "answer with a bad peer key — dropping";
inline constexpr std::string_view kHelloAckEvictLog =
    "HelloAck: existing session peer_pubkey != pinned expected key — evicting (possible MITM)";

// Where a Hello came from: straight from the peer, or inside the relay's Incoming.
struct DirectHello {
  SocketAddress from;
};
struct RelayedHello {
  std::uint32_t from_id = 0;
  SocketAddress observed;
  CandidateSet candidates;  // parsed against `observed`
};
using HelloSource = std::variant<DirectHello, RelayedHello>;

enum class Admission { Drop, Admit, Existing };

// A Hello for `session`, under the state lock. The per-address cap counts
// IPv4 callers by address and IPv6 callers by /64 (caller_group); sessions
// left in the incoming queue past kUnclaimedSessionLimit are removed first,
// and sessions whose caller the host decided on no longer count. Direct:
// dropped (an outbound connect of ours is in flight under the id, or the
// caps are full), admitted, or the Hello of a live session from its own
// address. Relayed: counted by the address the relay saw for the caller,
// within the relayed share of the cap; a live session under the id is its
// existing one. A caller that holds no session is admitted past the cap,
// within kNewcomerReserve.
Admission admit_hello(NodeCore& node, NodeState& locked, std::uint64_t session, const HelloSource& source);
// After the session of `newcomer` went in past the cap: of the other callers
// that hold several sessions, one of them unread, the one that holds the
// most loses its oldest unread session. State lock held.
void make_room_for_newcomer(NodeState& locked, const SocketAddress& newcomer);

// What a Hello whose handshake succeeded gives: the session to install, the
// salt and extension of the answer, and the answer a repeated Hello gets.
struct AcceptedHello {
  std::uint64_t session = 0;
  HelloSource source;
  NewSession fresh;
  proto::Salt our_salt{};
  Bytes answer_extension;              // empty for v5
  std::optional<Bytes> stored_answer;  // v6: as sent
  // Relayed: our registration, for the Answer through the relay.
  std::uint32_t own_id = 0;
  proto::RelayToken token{};
};
// An IK Hello we could not read: the initiator may hold an old key of ours,
// so it is told that we refuse.
struct RefusedHello {
  std::uint64_t session = 0;
  HelloSource source;
  std::uint32_t own_id = 0;
  proto::RelayToken token{};
};
// Refused without an answer (logged where it says why).
struct DroppedHello {};
using ConsumedHello = std::variant<AcceptedHello, RefusedHello, DroppedHello>;

// The responder's half of the handshake; a relayed Hello needs our
// registration. Runs no I/O and takes no async lock.
ConsumedHello consume_hello(NodeCore& node, const HelloSource& source, std::uint64_t session,
                            const proto::PublicKey& peer_key, const proto::Salt& peer_salt,
                            const std::optional<proto::v6_extension::Extension>& extension);

// A Hello straight from a peer (a handshake server): admission, the same answer again
// for a live session, else the handshake and its answer.
boost::asio::awaitable<void> on_direct_hello(NodeCore& node, const proto::Hello& hello,
                                             std::optional<proto::v6_extension::Extension> extension,
                                             const SocketAddress& from);
// Either source: consumed, then answered.
boost::asio::awaitable<void> on_hello(NodeCore& node, HelloSource source, std::uint64_t session,
                                      proto::PublicKey peer_key, proto::Salt peer_salt,
                                      std::optional<proto::v6_extension::Extension> extension);

}  // namespace kestrune::core::connection
