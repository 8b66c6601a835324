#pragma once
// The Noise CipherState over ChaCha20-Poly1305: a key (possibly empty) and a
// 64-bit counter nonce. Used during the handshake and for transport messages.

#include <cstdint>
#include <limits>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/noise/noise_error.hpp"

namespace kestrune::core::noise {

// Largest Noise message, handshake or transport.
inline constexpr std::size_t kMaxMessageLen = 65535;

class CipherState {
 public:
  // The reserved nonce: never used for a message, only for rekeying.
  static constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

  CipherState() = default;
  explicit CipherState(const crypto::AeadKey& key) { initialize_key(key); }
  ~CipherState();
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  void initialize_key(const crypto::AeadKey& key);
  bool has_key() const { return has_key_; }
  void set_nonce(std::uint64_t n) { n_ = n; }
  std::uint64_t nonce() const { return n_; }

  // Without a key both return the input unchanged. A spent nonce space or
  // (for decryption) a bad tag is InvalidMessage, and then the nonce stays.
  Result<Bytes, NoiseError> encrypt_with_ad(ByteView ad, ByteView plaintext);
  Result<Bytes, NoiseError> decrypt_with_ad(ByteView ad, ByteView ciphertext);

  // k = the first 32 bytes of ENCRYPT(k, maxnonce, empty, 32 zero bytes).
  void rekey();

 private:
  crypto::AeadKey k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

// The 12-byte ChaChaPoly nonce: four zero bytes, then n little-endian.
crypto::AeadNonce chachapoly_nonce(std::uint64_t n);

}  // namespace kestrune::core::noise
