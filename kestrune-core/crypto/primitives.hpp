#pragma once
// The crypto seam: the only place that talks to OpenSSL. Everything above
// (session sealing, key schedule, CPace, Noise) uses these functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace kestrune::core::crypto {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kX25519Len = 32;
inline constexpr std::size_t kSha256Len = 32;
inline constexpr std::size_t kSha512Len = 64;
inline constexpr std::size_t kSha1Len = 20;

using AeadKey = std::array<std::uint8_t, kAeadKeyLen>;
using AeadNonce = std::array<std::uint8_t, kAeadNonceLen>;
using AeadTag = std::array<std::uint8_t, kAeadTagLen>;
using X25519Key = std::array<std::uint8_t, kX25519Len>;
using Sha256Digest = std::array<std::uint8_t, kSha256Len>;
using Sha512Digest = std::array<std::uint8_t, kSha512Len>;
using Sha1Digest = std::array<std::uint8_t, kSha1Len>;

// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, std::size_t len);
template <class C>
void wipe(C& c) {
  wipe(c.data(), c.size() * sizeof(*c.data()));
}
// Overwrites every byte the text holds (its whole capacity) and empties it.
void wipe_text(std::string& text);

// Timing does not depend on where the inputs differ. Different lengths compare unequal.
bool constant_time_equal(ByteView a, ByteView b);

// ChaCha20-Poly1305 (RFC 8439), in place: the buffer holds the plaintext on
// entry and the ciphertext on return; the tag is written separately.
void aead_seal_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                        std::span<std::uint8_t> data, AeadTag& tag);
// The same, reporting failure instead of aborting, for callers with their own invariant text.
bool aead_try_seal_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                            std::span<std::uint8_t> data, AeadTag& tag);
// Opens in place into a scratch copy first, so a failed open leaves `data` untouched.
bool aead_open_in_place(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                        std::span<std::uint8_t> data, const AeadTag& tag);
// Opens `body` (read only) straight into `out`, of the same size, with no
// scratch copy; on failure `out` is wiped, so no unverified plaintext stays.
bool aead_open_to(const AeadKey& key, const AeadNonce& nonce, ByteView aad, ByteView body,
                  const AeadTag& tag, std::span<std::uint8_t> out);
// Convenience forms: sealed = ciphertext || tag.
Bytes aead_seal(const AeadKey& key, const AeadNonce& nonce, ByteView aad, ByteView plain);
std::optional<Bytes> aead_open(const AeadKey& key, const AeadNonce& nonce, ByteView aad,
                               ByteView sealed);

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);
// Only where a protocol fixes it (the WebSocket opening's accept value); never for security.
Sha1Digest sha1(ByteView data);
// The digest of the pieces concatenated, without building the concatenation.
Sha256Digest sha256(std::initializer_list<ByteView> pieces);
Sha512Digest sha512(std::initializer_list<ByteView> pieces);

// Incremental hashing for transcripts.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void update(ByteView data);
  Sha512Digest finish();

 private:
  void* ctx_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha512Digest hmac_sha512(ByteView key, ByteView data);

// PBKDF2-HMAC-SHA256 (RFC 8018), one 32-byte block. A password over 64
// bytes is hashed by HMAC itself. `iterations` must be at least 1.
void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                        std::array<std::uint8_t, kSha256Len>& out);

// HKDF-SHA256 (RFC 5869): extract with `salt`, expand with `info` into `out`
// (at most 255 * 32 bytes).
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
void hkdf_sha256_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);

// X25519 (RFC 7748). The private key is clamped by the function.
X25519Key x25519_public(const X25519Key& private_key);
// The raw shared point, which is all zero when the peer key has low order.
X25519Key x25519(const X25519Key& private_key, const X25519Key& peer_public);
bool is_all_zero(ByteView data);

}  // namespace kestrune::core::crypto
