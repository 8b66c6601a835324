#pragma once
// Errors of session sealing, key agreement and the version 6 handshake.

#include <string_view>

#include "kestrune-core/noise/noise_error.hpp"

namespace kestrune::core::crypto {

enum class CryptoError { Decrypt, Replay, LowOrder };

inline constexpr std::string_view kDecryptText =
    "decryption failed (bad key, nonce, or tampered ciphertext)";
inline constexpr std::string_view kReplayText = "replayed or out-of-window sequence number";
inline constexpr std::string_view kLowOrderText =
    "peer public key is a low-order point (non-contributory X25519 result)";

// The version 6 handshake's errors live with the Noise code; they are named
// here too because the node reports them beside the sealing errors.
using noise::NoiseError;
using noise::error_text;

std::string_view error_text(CryptoError e);

}  // namespace kestrune::core::crypto
