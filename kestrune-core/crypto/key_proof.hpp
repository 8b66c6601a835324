#pragma once
// Keyed proofs that a node holds its identity key, and the proof a node sends
// when the relay challenges its registration.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::core::crypto {

// Keeps these proofs apart from every other use of the key; the same on every
// device and on the servers.
inline constexpr std::string_view kKeyProofLabel = "kestrune-key-proof-v1";
static_assert(kKeyProofLabel.size() == 21);

// The context of the relay registration proof; the relay uses the same text.
inline constexpr std::string_view kRelayRegisterContext = "relay-register";
static_assert(kRelayRegisterContext.size() == 14);

using RelayNonce = std::array<std::uint8_t, 16>;

// HMAC-SHA256 under key over label, 0, context, 0, nonce, 0, public key.
Sha256Digest key_proof(const std::array<std::uint8_t, 32>& key, std::string_view context,
                       std::string_view nonce, const X25519Key& public_key);

// The `proof` answering a relay challenge: with a stored relay password,
// SHA-256(nonce, password); otherwise, with a known relay key, the key proof
// under the X25519 secret of the identity key and the relay key over the
// nonce's 32 lower-case hex digits; none when neither is stored or that
// secret is all zeros.
std::optional<Sha256Digest> register_proof(const RelayNonce& nonce,
                                           std::optional<std::string_view> relay_password,
                                           const X25519Key& identity_secret,
                                           const X25519Key& identity_public,
                                           const std::optional<X25519Key>& relay_public_key);

}  // namespace kestrune::core::crypto
