#pragma once
// Node-internal: our own connects, by address (a Hello burst) and by relay id
// (a Connect through the relay), the answers that complete them, and the path
// check with punches that follows.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/noise/v6_handshake.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/v6_extension.hpp"

namespace kestrune::core::connection {

struct NodeCore;
struct NodeState;

// ---- by address (connect_direct.cpp) ----
boost::asio::awaitable<Result<Session, NodeError>> connect_direct(NodeCore& node, SocketAddress target,
                                                                  std::optional<proto::PublicKey> pinned,
                                                                  bool known_v6);
// True when no punch acknowledgement arrived in time. Extra addresses: LAN, mapped, IPv6.
boost::asio::awaitable<bool> confirm_path(NodeCore& node, ConnectHandle& handle, SocketAddress primary,
                                          std::array<std::optional<SocketAddress>, 3> extra,
                                          crypto::SessionCipherRef cipher);

// ---- by relay id (connect_relay.cpp) ----
boost::asio::awaitable<Result<RelaySession, NodeError>> connect_relay(NodeCore& node, std::uint32_t target,
                                                                      std::optional<proto::PublicKey> pinned,
                                                                      bool known_v6);

// ---- the v6 start of either (connect_v6_start.cpp) ----
// Our protocol version is 5, or the start failed: none (plain v5 Hello).
std::optional<noise::V6Start> begin_v6_handshake(NodeCore& node, const std::optional<proto::PublicKey>& pinned,
                                                 const noise::PrologueContext& ctx, const proto::Salt& our_salt);

// ---- answers (connect_complete.cpp) ----
// State lock held; true when the answer was accepted.
bool on_answer(NodeCore& node, NodeState& locked, std::uint64_t session, const proto::PublicKey& key,
               const proto::Salt& salt, const AnswerSource& source,
               const std::optional<proto::v6_extension::Extension>& ext);
boost::asio::awaitable<void> on_hello_ack(NodeCore& node, const proto::HelloAck& ack,
                                          std::optional<proto::v6_extension::Extension> extension,
                                          const SocketAddress& from);
// The handle's session entry gets its inbound queue in place of the owner reference.
Session attach_inbound(NodeCore& node, NodeState& locked, ConnectHandle& handle, std::uint64_t id);

}  // namespace kestrune::core::connection
