#pragma once
// Log texts of the handshake code (inbound Hello, answers to our connects,
// the v6 start), named once so tests compare against the same literals.

#include <cstddef>
#include <string_view>

namespace kestrune::core::connection {

inline constexpr std::size_t kMaxSessionsWithIp = 64;
inline constexpr std::size_t kMaxSessionsPerIp = 8;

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

}  // namespace kestrune::core::connection
