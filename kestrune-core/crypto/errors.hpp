#pragma once
// Errors of session sealing, key agreement and the version 6 handshake.

#include <string_view>

namespace kestrune::core::crypto {

enum class CryptoError { Decrypt, Replay, LowOrder };

inline constexpr std::string_view kDecryptText =
    "decryption failed (bad key, nonce, or tampered ciphertext)";
inline constexpr std::string_view kReplayText = "replayed or out-of-window sequence number";
inline constexpr std::string_view kLowOrderText =
    "peer public key is a low-order point (non-contributory X25519 result)";

// Every failure inside the Noise code itself folds into InvalidMessage.
enum class NoiseError { UnknownPattern, InvalidMessage, LowOrderKey, StaticKeyMismatch };

inline constexpr std::string_view kUnknownPatternText = "unknown Noise pattern";
inline constexpr std::string_view kInvalidMessageText = "the Noise message is not valid";
inline constexpr std::string_view kLowOrderKeyText = "a Noise peer key is a low-order point";
inline constexpr std::string_view kStaticKeyMismatchText =
    "the Noise static key is not the clear key of the blob";

std::string_view error_text(CryptoError e);
std::string_view error_text(NoiseError e);

}  // namespace kestrune::core::crypto
