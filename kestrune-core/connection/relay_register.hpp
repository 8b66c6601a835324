#pragma once
// Node-internal: registration with the relay (the procedure, its requests
// and the version fall-back), the keepalive that holds it, and the timings
// and log texts of both.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

inline constexpr std::string_view kV5FallbackLog = "the relay refused the v6 Register; registering with v5";
inline constexpr std::string_view kRelayErrorLog = "relay error";
inline constexpr std::string_view kReauthUnusableLog =
    "relay re-auth needed but no usable credentials — awaiting app re-login";
inline constexpr std::string_view kHelloBlobShortLog = "incoming hello blob too short";
inline constexpr std::string_view kAnswerBlobShortLog = "PeerFound answer blob too short";
// The relay's wording of a version refusal sent as a plain protocol error.
inline constexpr std::string_view kRelayVersionErrorText = "incompatible protocol version";

inline constexpr std::chrono::seconds kRegisterAnswerTimeout{3};
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};
// Registers of one run: the first and up to three answers to challenges or
// version refusals.
inline constexpr std::uint8_t kMaxRegisterRetries = 3;
inline constexpr std::uint16_t kFallbackVersion = 5;
// Blobs shorter than key and salt carry nothing to answer.
inline constexpr std::size_t kMinPeerBlob = 64;

struct NodeCore;

// Send a Register, wait for the relay frames to record the relay's answer,
// then finish, answer a challenge or fall back to protocol 5.
boost::asio::awaitable<Node::RegisterOutcome> register_with_relay(NodeCore& node);
// The block of a first Register: only the relay access key, when stored.
std::optional<proto::RelayAuth> first_credentials(const NodeCore& node);
// The block answering a challenge nonce from the stored credentials.
proto::RelayAuth register_request(const NodeCore& node, const ByteArray<16>& nonce);
// Lowers the registration version from 6 to 5 once; false when it is 5.
bool v5_fallback(NodeCore& node);
Bytes register_bytes(const NodeCore& node, const std::optional<proto::RelayAuth>& auth);

}  // namespace kestrune::core::connection
