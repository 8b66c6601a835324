#pragma once
// Registration with the relay, the keepalive that holds it and connects
// through it: timings, log texts and the result of a relay connect.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrune-core/connection/session.hpp"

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

// Ends the heartbeat task when the node goes; shared with the task.
struct HeartbeatTask;

// A session made through the relay, with what the relay said about it.
struct RelaySession {
  Session session;
  std::uint32_t target = 0;
  bool relayed = true;  // its datagrams go through the relay
  std::uint32_t rate_cap_kbps = 0;
};

}  // namespace kestrune::core::connection
