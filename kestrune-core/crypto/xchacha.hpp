#pragma once
// XChaCha20-Poly1305: the extended-nonce form of ChaCha20-Poly1305. OpenSSL
// has the 12-byte-nonce cipher but not HChaCha20, so the subkey step is ours
// and the sealing itself stays the landed aead_seal/aead_open.

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::core::crypto {

inline constexpr std::size_t kXNonceLen = 24;
using XNonce = std::array<std::uint8_t, kXNonceLen>;
using HChaChaNonce = std::array<std::uint8_t, 16>;

// The ChaCha20 block function over constants, key and the 16 nonce bytes, 20
// rounds without the final addition; words 0..3 and 12..15 out.
AeadKey hchacha20(const AeadKey& key, const HChaChaNonce& nonce);

// Sealed = ciphertext || 16-byte tag. A seal that fails is a broken
// invariant: fatal "XChaCha20-Poly1305 seals any message".
Bytes xchacha20poly1305_seal(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plain);
std::optional<Bytes> xchacha20poly1305_open(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                            ByteView sealed);

inline constexpr std::string_view kXChaChaSealFatal = "XChaCha20-Poly1305 seals any message";

}  // namespace kestrune::core::crypto
