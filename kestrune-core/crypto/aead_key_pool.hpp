#pragma once
// ChaCha20-Poly1305 contexts kept bound to one long-lived key.

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/crypto/primitives.hpp"

namespace kestrune::core::crypto {

// One long-lived key's ChaCha20-Poly1305 contexts (a session key used for
// every datagram): each context is bound to the key once, so a seal or open
// only sets its nonce. Contexts are lent one per call, so threads use the key
// at the same time; they are cleansed when the pool goes. The key must
// outlive the pool and stay unchanged.
class AeadKeyPool {
 public:
  AeadKeyPool(const AeadKey& key, bool encrypt) : key_(&key), encrypt_(encrypt) {}
  ~AeadKeyPool();
  AeadKeyPool(const AeadKeyPool&) = delete;
  AeadKeyPool& operator=(const AeadKeyPool&) = delete;

  // As aead_try_seal_in_place and aead_open_to, under the pool's key
  // (a pool made for the other direction fails every call).
  bool seal_in_place(const AeadNonce& nonce, ByteView aad, std::span<std::uint8_t> data, AeadTag& tag) const;
  bool open_to(const AeadNonce& nonce, ByteView aad, ByteView body, const AeadTag& tag,
               std::span<std::uint8_t> out) const;
  // seal_in_place of the two pieces joined: they are copied into `out`
  // (their joined size) and sealed there. The body may already be in place
  // in `out`; otherwise neither piece overlaps it.
  bool seal_to(const AeadNonce& nonce, ByteView aad, ByteView head, ByteView body, std::span<std::uint8_t> out,
               AeadTag& tag) const;

 private:
  void* take() const;  // an EVP_CIPHER_CTX bound to the key
  void give_back(void* ctx) const;

  const AeadKey* key_;
  const bool encrypt_;
  // One idle context taken and given back without the lock: the common case
  // of one thread using the key at a time costs an exchange each way.
  mutable std::atomic<void*> hot_{nullptr};
  mutable std::mutex mu_;
  mutable std::vector<void*> idle_;
};

}  // namespace kestrune::core::crypto
