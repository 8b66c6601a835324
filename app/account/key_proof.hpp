#pragma once
// Proving to the account server that this device holds its identity key: a
// fresh challenge, the X25519 secret shared with the server's key, and a
// keyed MAC over the challenge under it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kProofTarget = "kestrune_app::account::proof";
inline constexpr std::string_view kNoChallengeLog = "account: no key proof challenge";
inline constexpr std::string_view kChallengePath = "/v1/proof/challenge";

// The contexts, one per request the proof goes with.
inline constexpr std::string_view kDeviceProofContext = "device";
inline constexpr std::string_view kRelayKeyProofContext = "relay-key";
inline constexpr std::string_view kRelayGuestProofContext = "relay-guest";

// A JSON string that, trimmed, is exactly 64 hex digits of either case.
std::optional<core::crypto::X25519Key> parse_server_key(const core::json::Value* value);
std::optional<core::crypto::X25519Key> parse_server_key_text(std::string_view text);

// {"challenge", "mac"} for a challenge answer {"server_key", "challenge"};
// none when the answer does not hold both or the shared secret is all zeros.
// Every copy of the shared secret is wiped.
std::optional<core::json::Value> sign_key_proof(const core::crypto::X25519Key& identity_secret,
                                                const core::json::Value& challenge_answer, std::string_view context);

// The key proof of this device for `context`, with a fresh challenge.
core::runtime::Task<std::optional<core::json::Value>> key_proof(shell::AppHandle app, std::string context);

// The public half of this device's identity key: 64 lower-case hex digits.
std::string identity_public_hex(const shell::AppHandle& app);

// Base64url without padding.
std::string base64url(ByteView bytes);

}  // namespace kestrune::app::account
