/*
 * Encrypts and decrypts Noise messages with one key and a counter that serves as the nonce. Both
 * sides must handle messages in the same order, since the counter is not part of the output.
 */
#include "kestrune-core/noise/cipher_state.hpp"

#include "common/byte_order.hpp"

namespace kestrune::core::noise {

crypto::AeadNonce chachapoly_nonce(std::uint64_t n) {
  crypto::AeadNonce nonce{};
  // Four zero bytes come first, then the counter in little-endian order: for n = 1, byte 4 is 1
  // and the rest are 0.
  store_le(nonce.data() + 4, n);
  return nonce;
}

CipherState::~CipherState() { crypto::wipe(k_); }

void CipherState::initialize_key(const crypto::AeadKey& key) {
  k_ = key;
  has_key_ = true;
  n_ = 0;
}

Result<Bytes, NoiseError> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  // Without a key the data passes through unchanged and the counter stays put.
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  // The highest nonce is kept for rekey, so no message may use it.
  if (n_ == kMaxNonce) return err(NoiseError::InvalidMessage);
  // An empty payload still gets a real pointer: the seal copies it with memcpy.
  static constexpr std::uint8_t kNothing = 0;
  if (plaintext.empty()) plaintext = ByteView(&kNothing, 0);
  Bytes out = crypto::aead_seal(k_, chachapoly_nonce(n_), ad, plaintext);
  ++n_;
  return out;
}

Result<Bytes, NoiseError> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (n_ == kMaxNonce) return err(NoiseError::InvalidMessage);
  if (ciphertext.size() < crypto::kAeadTagLen) return err(NoiseError::InvalidMessage);
  auto plain = crypto::aead_open(k_, chachapoly_nonce(n_), ad, ciphertext);
  if (!plain) return err(NoiseError::InvalidMessage);
  // Only a successful open advances the counter, so a rejected message does not put the two sides
  // out of step.
  ++n_;
  return std::move(*plain);
}

void CipherState::rekey() {
  if (!has_key_) return;
  crypto::AeadKey zeros{};
  Bytes sealed = crypto::aead_seal(k_, chachapoly_nonce(kMaxNonce), {}, zeros);
  // The output also carries a tag, so only the first key-sized part becomes the new key; n_ is
  // left as it is.
  std::copy(sealed.begin(), sealed.begin() + k_.size(), k_.begin());
  crypto::wipe(sealed);
}

}  // namespace kestrune::core::noise
